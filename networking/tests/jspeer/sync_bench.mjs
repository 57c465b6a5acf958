// Block-sync exchanges between two js-libp2p nodes of this one process, as bench/overlay_load
// does them between two of our overlays: the same frames on /brenvoskel/sync/1.0.0.
//
//   node --import ./polyfill.mjs sync_bench.mjs SECONDS INFLIGHT
//     GetStatus round trips with INFLIGHT on the way, then GetBlockRange requests answered
//     with 50 blocks of 4 KiB each. Prints
//       status_rate <round trips per second>
//       range_rate <answers per second> <MB per second of answers>
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { exchange, framed, unframe } from './common.mjs'

const SYNC = '/brenvoskel/sync/1.0.0'
const [seconds, inflight] = process.argv.slice(2).map(Number)

function u32 (n) { const b = Buffer.alloc(4); b.writeUInt32LE(n); return b }
function u64 (n) { const b = Buffer.alloc(8); b.writeBigUInt64LE(BigInt(n)); return b }
function bytes (b) { return Buffer.concat([u64(b.length), b]) }

// Status { height 7, 32-byte hashes, a peer id text }.
const STATUS = framed(Buffer.concat([u32(1), u64(7), bytes(Buffer.alloc(32, 1)), bytes(Buffer.alloc(32, 2)),
  bytes(Buffer.from('12D3KooWBenchmarkPeer'))]))
// BlockRange 1..50 with 50 blocks of 4 KiB.
const blocks = []
for (let h = 1; h <= 50; h++) {
  blocks.push(Buffer.concat([u64(h), bytes(Buffer.alloc(32, h)), bytes(Buffer.alloc(4096, h)),
    bytes(Buffer.from('12D3KooWBenchmarkPeer'))]))
}
const RANGE = framed(Buffer.concat([u32(3), u64(1), u64(50), u64(50), ...blocks, Buffer.from([0])]))
const GET_STATUS = framed(u32(0))
const GET_RANGE = framed(Buffer.concat([u32(2), u64(1), u64(50)]))

async function makeNode () {
  const node = await createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { identify: identify(), ping: ping() }
  })
  await node.handle(SYNC, async ({ stream }) => {
    let received = Buffer.alloc(0)
    for await (const chunk of stream.source) {
      received = Buffer.concat([received, chunk.subarray()])
      if (unframe(received) != null) break
    }
    const body = unframe(received)
    await stream.sink([body[0] === 0 ? STATUS : RANGE])
  }, { maxInboundStreams: 1024, maxOutboundStreams: 1024 })
  return node
}

async function syncExchange (connection, request) {
  return (await exchange(connection, SYNC, request)).length
}

async function rate (connection, request, width) {
  let done = 0
  let bytesIn = 0
  let running = true
  const started = performance.now()
  await Promise.all(Array.from({ length: width }, async () => {
    while (running) {
      const received = await syncExchange(connection, request)
      bytesIn += received
      done++
      if (performance.now() - started >= seconds * 1000) running = false
    }
  }))
  const elapsed = (performance.now() - started) / 1000
  return [done / elapsed, bytesIn / elapsed / 1e6]
}

const [a, b] = [await makeNode(), await makeNode()]
const connection = await a.dial(b.getMultiaddrs()[0])
for (let i = 0; i < 100; i++) await syncExchange(connection, GET_STATUS) // warm-up
const [status] = await rate(connection, GET_STATUS, inflight)
console.log(`status_rate ${status.toFixed(0)}`)
const [ranges, mb] = await rate(connection, GET_RANGE, Math.max(1, Math.floor(inflight / 10)))
console.log(`range_rate ${ranges.toFixed(1)} ${mb.toFixed(1)}`)
await Promise.all([a.stop(), b.stop()])
