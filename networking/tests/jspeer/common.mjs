// What the js peer (peer.mjs) and the DHT benchmark (dht_bench.mjs) share: the request/response
// echo on /rr-echo/1.0.0 and the DHT as the overlay runs it.
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'

export const RR_ECHO = '/rr-echo/1.0.0'
export const DHT_PROTOCOL = '/validator-dht/1.0.0'

function uvarint (n) {
  const out = []
  while (n >= 0x80) {
    out.push((n & 0x7f) | 0x80)
    n = Math.floor(n / 128)
  }
  out.push(n)
  return Uint8Array.from(out)
}

// `body` behind its uvarint length.
export function framed (body) {
  return Buffer.concat([uvarint(body.length), body])
}

// The body of one uvarint-prefixed frame at the start of `bytes`, or null while incomplete.
export function unframe (bytes) {
  let length = 0
  let shift = 1
  for (let i = 0; i < bytes.length && i < 9; i++) {
    length += (bytes[i] & 0x7f) * shift
    shift *= 128
    if ((bytes[i] & 0x80) === 0) {
      const end = i + 1 + length
      return bytes.length >= end ? bytes.subarray(i + 1, end) : null
    }
  }
  return null
}

// Answers one uvarint-prefixed request with the same bytes, then closes the stream.
export async function answerEcho ({ stream }) {
  let received = Buffer.alloc(0)
  for await (const chunk of stream.source) {
    received = Buffer.concat([received, chunk.subarray()])
    if (unframe(received) != null) break
  }
  const body = unframe(received)
  if (body == null) {
    stream.abort(new Error('no request'))
    return
  }
  await stream.sink([framed(body)])
}

// A DHT in server mode that keeps private and loopback addresses, with any record under
// /test/ valid and the first of several selected.
export function dhtService () {
  return kadDHT({
    protocol: DHT_PROTOCOL,
    clientMode: false,
    peerInfoMapper: passthroughMapper,
    validators: { test: async () => {} },
    selectors: { test: () => 0 }
  })
}

// Opens a stream of `protocol`, writes `request`, reads the whole answer and returns it; an
// answer that is not one whole frame is an error.
export async function exchange (connection, protocol, request) {
  const stream = await connection.newStream(protocol, { maxOutboundStreams: 1024 })
  let received = Buffer.alloc(0)
  await Promise.all([
    stream.sink([request]),
    (async () => {
      for await (const chunk of stream.source) received = Buffer.concat([received, chunk.subarray()])
    })()
  ])
  if (unframe(received) == null) throw new Error('incomplete response')
  return received
}
