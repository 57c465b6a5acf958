// A js-libp2p peer driven over a JSON-lines channel: one command per line on standard input,
// one event per line on standard output. It answers /echo/1.0.0 (sends back what arrives) and
// /sink/1.0.0 (counts and drops what arrives, then reports the count).
//
// Commands:
//   {"cmd":"start","listen":"/ip4/127.0.0.1/tcp/0","key":"<hex PrivateKey>"}  -> started
//   {"cmd":"peer_id_of_key","key":"<hex PrivateKey>"}                          -> peer_id
//   {"cmd":"dial","addr":"..."}                         -> dialed | dial_error
//   {"cmd":"echo","addr":"...","bytes":N}               -> echoed | echo_error
//   {"cmd":"sink","addr":"...","bytes":N,"streams":S}   -> sunk (S streams at once on one connection)
//   {"cmd":"handshakes","addr":"...","count":N,"parallel":P}  -> handshook
//   {"cmd":"connections"}                               -> connections
//   {"cmd":"cpu"}                                       -> cpu (seconds this process has run)
//   {"cmd":"peer_info","peer":"<peer id>"}              -> peer_info (what identify told of it)
//   {"cmd":"wait_peer_addr","peer":"...","addr":"...","ms":N} -> peer_addr (found true|false)
//   {"cmd":"ping","addr":"..."}                         -> pinged (rtt in ms) | ping_error
//   {"cmd":"subscribe","topic":"..."}                   -> subscribed
//   {"cmd":"publish","topic":"...","data":"<hex>"}      -> published | publish_error
//   {"cmd":"mesh","topic":"..."}                        -> mesh (the peers of its gossip mesh)
//   {"cmd":"dht_routing"}                               -> dht_routing (peer ids in the routing table)
//   {"cmd":"dht_closest","key":"<hex>"}                 -> dht_closest (who answered, the closest found)
//   {"cmd":"dht_put","key":"<text>","value":"<hex>"}    -> dht_put (who confirmed a copy) | dht_error
//   {"cmd":"dht_get","key":"<text>"}                    -> dht_value (found, value, from) | dht_error
//   {"cmd":"rr_echo","addr":"...","data":"<hex>"}       -> rr_echoed (the answer in hex) | rr_error
//   {"cmd":"raw","addr":"...","protocol":"...","data":"<hex>"} -> raw_reply (all that came back
//                                                          before the stream ended, and how it ended)
// "start" also takes "gossip" (gossipsub options, such as D, Dlo, Dhi, Dout, heartbeatInterval)
// and "dht": true for a Kademlia DHT in server mode on /validator-dht/1.0.0 that keeps loopback
// addresses and takes any record under /test/.
// /rr-echo/1.0.0 is a request/response echo: one uvarint-prefixed request, the same bytes back
// as the response, then the stream closes.
// Events without an id: connection, gossip_subscribed (a peer joined a topic) and
// gossip_message (a message received: author, forwarder, message id and data in hex).
// /brenvoskel/sync/1.0.0 takes one uvarint-prefixed request, reports it as a sync_request event
// (the body in hex) and answers with the body last given by
//   {"cmd":"sync_answer","data":"<hex>"}                -> sync_answer_set
// framed the same way; with no answer set it resets the stream.
//   {"cmd":"stop"}                                      -> stopped, then exit
// Every reply carries the "id" of its command when one was given.
import { createInterface } from 'node:readline'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { gossipsub } from '@chainsafe/libp2p-gossipsub'
import { identify, identifyPush } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { RR_ECHO, answerEcho, dhtService, framed, unframe } from './common.mjs'
import { generateKeyPair, privateKeyFromProtobuf } from '@libp2p/crypto/keys'
import { peerIdFromPrivateKey, peerIdFromString } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'

const ECHO = '/echo/1.0.0'
const SINK = '/sink/1.0.0'
const PROTOCOL_VERSION = '/brenvoskel/1.0.0'

let node = null
let syncAnswer = null
const SYNC = '/brenvoskel/sync/1.0.0'

function emit (event) {
  process.stdout.write(JSON.stringify(event) + '\n')
}

// User and system time of this process, in seconds, since `since` (a process.cpuUsage()).
function cpuSeconds (since) {
  const used = process.cpuUsage(since)
  return (used.user + used.system) / 1e6
}

function keyFromHex (hex) {
  return privateKeyFromProtobuf(Uint8Array.from(Buffer.from(hex, 'hex')))
}

function pattern (size) {
  const bytes = new Uint8Array(size)
  for (let i = 0; i < size; i++) bytes[i] = (i * 31 + Math.floor(i / 997)) & 0xff
  return bytes
}

async function * chunks (bytes, size = 65536) {
  for (let at = 0; at < bytes.length; at += size) yield bytes.subarray(at, Math.min(at + size, bytes.length))
}

function hex (bytes) {
  return Buffer.from(bytes).toString('hex')
}

// All the bytes of a stream's inbound side, and the error that ended it, if any.
async function readAll (source) {
  const parts = []
  let error = null
  try {
    for await (const chunk of source) parts.push(Buffer.from(chunk.subarray()))
  } catch (e) {
    error = String(e?.message ?? e)
  }
  return { bytes: Buffer.concat(parts), error }
}

async function makeNode (listen, key, gossip, dht) {
  const created = await createLibp2p({
    start: false,
    privateKey: key ?? await generateKeyPair('Ed25519'),
    addresses: { listen: listen ? [listen] : [] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: {
      identify: identify(),
      identifyPush: identifyPush(),
      ping: ping(),
      pubsub: gossipsub({ emitSelf: false, ...gossip }),
      ...(dht ? { dht: dhtService() } : {})
    },
    connectionManager: {
      maxConnections: 100000,
      maxIncomingPendingConnections: 10000,
      inboundConnectionThreshold: Infinity,
      maxParallelDials: 1000,
      inboundUpgradeTimeout: 10000
    }
  })
  await created.handle(ECHO, ({ stream }) => {
    stream.sink(stream.source).catch(() => stream.abort(new Error('echo failed')))
  }, { maxInboundStreams: 1024 })
  await created.handle(SINK, async ({ stream }) => {
    let total = 0
    for await (const chunk of stream.source) total += chunk.byteLength
    await stream.sink([new TextEncoder().encode(String(total))])
  }, { maxInboundStreams: 1024 })
  await created.handle(RR_ECHO, answerEcho, { maxInboundStreams: 1024 })
  await created.handle(SYNC, async ({ stream, connection }) => {
    let received = Buffer.alloc(0)
    for await (const chunk of stream.source) {
      received = Buffer.concat([received, chunk.subarray()])
      if (unframe(received) != null) break
    }
    const body = unframe(received)
    if (body != null) emit({ event: 'sync_request', peer_id: connection.remotePeer.toString(), data: hex(body) })
    if (body == null || syncAnswer == null) {
      stream.abort(new Error('no answer'))
      return
    }
    await stream.sink([framed(syncAnswer)])
  }, { maxInboundStreams: 1024 })
  created.addEventListener('connection:open', (e) => {
    emit({ event: 'connection', peer_id: e.detail.remotePeer.toString(), direction: e.detail.direction })
  })
  // js identify takes no protocol version of its own; ours goes in before the start.
  created.services.identify.host.protocolVersion = PROTOCOL_VERSION
  created.services.identifyPush.host.protocolVersion = PROTOCOL_VERSION
  const pubsub = created.services.pubsub
  pubsub.addEventListener('subscription-change', (e) => {
    for (const s of e.detail.subscriptions) {
      emit({ event: 'gossip_subscribed', peer_id: e.detail.peerId.toString(), topic: s.topic, subscribe: s.subscribe })
    }
  })
  pubsub.addEventListener('gossipsub:message', (e) => {
    const { msg, msgId, propagationSource } = e.detail
    emit({
      event: 'gossip_message',
      topic: msg.topic,
      author: msg.from?.toString(),
      forwarder: propagationSource.toString(),
      msg_id: Buffer.from(msgId, 'base64').toString('hex'),
      data: hex(msg.data)
    })
  })
  await created.start()
  return created
}

async function peerInfo (peer) {
  const known = await node.peerStore.get(peerIdFromString(peer))
  const text = (key) => {
    const value = known.metadata.get(key)
    return value ? new TextDecoder().decode(value) : null
  }
  return {
    protocols: known.protocols,
    addrs: known.addresses.map((a) => a.multiaddr.toString()),
    agent_version: text('AgentVersion'),
    protocol_version: text('ProtocolVersion')
  }
}

async function sinkOnce (stream, bytes) {
  const [, answer] = await Promise.all([
    stream.sink(chunks(bytes)),
    (async () => {
      let text = ''
      for await (const chunk of stream.source) text += new TextDecoder().decode(chunk.subarray())
      return Number(text)
    })()
  ])
  return answer
}

const commands = {
  async start ({ listen, key, gossip, dht }) {
    node = await makeNode(listen, key ? keyFromHex(key) : undefined, gossip ?? {}, dht === true)
    return { event: 'started', peer_id: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) }
  },
  async peer_id_of_key ({ key }) {
    return { event: 'peer_id', peer_id: peerIdFromPrivateKey(keyFromHex(key)).toString() }
  },
  async dial ({ addr }) {
    try {
      const connection = await node.dial(multiaddr(addr), { signal: AbortSignal.timeout(10000) })
      return { event: 'dialed', peer_id: connection.remotePeer.toString() }
    } catch (e) {
      return { event: 'dial_error', error: String(e?.message ?? e) }
    }
  },
  async echo ({ addr, bytes }) {
    try {
      const data = pattern(bytes)
      const stream = await node.dialProtocol(multiaddr(addr), ECHO)
      const started = performance.now()
      const [, received] = await Promise.all([
        stream.sink(chunks(data)),
        (async () => {
          const parts = []
          let total = 0
          for await (const chunk of stream.source) {
            parts.push(chunk.subarray())
            total += chunk.byteLength
          }
          return Buffer.concat(parts, total)
        })()
      ])
      const same = received.length === data.length && Buffer.compare(received, Buffer.from(data)) === 0
      return { event: 'echoed', bytes: received.length, same, ms: performance.now() - started }
    } catch (e) {
      return { event: 'echo_error', error: String(e?.message ?? e) }
    }
  },
  async sink ({ addr, bytes, streams = 1 }) {
    const data = pattern(bytes)
    const connection = await node.dial(multiaddr(addr))
    const opened = await Promise.all(Array.from({ length: streams }, () => connection.newStream(SINK)))
    const started = performance.now()
    const cpu = process.cpuUsage()
    const answers = await Promise.all(opened.map((stream) => sinkOnce(stream, data)))
    const seconds = (performance.now() - started) / 1000
    return { event: 'sunk', bytes: bytes * streams, counted: answers.reduce((a, b) => a + b, 0), seconds, cpu: cpuSeconds(cpu) }
  },
  async handshakes ({ addr, count, parallel = 1 }) {
    const target = multiaddr(addr)
    let next = 0
    let failed = 0
    let firstError
    const started = performance.now()
    const cpu = process.cpuUsage()
    await Promise.all(Array.from({ length: parallel }, async () => {
      while (next < count) {
        next++
        try {
          const connection = await node.dial(target, { force: true })
          await connection.close()
        } catch (e) {
          failed++
          firstError ??= String(e?.message ?? e)
        }
      }
    }))
    return { event: 'handshook', count, failed, error: firstError, seconds: (performance.now() - started) / 1000, cpu: cpuSeconds(cpu) }
  },
  async cpu () {
    return { event: 'cpu', seconds: cpuSeconds() }
  },
  async connections () {
    return { event: 'connections', peers: node.getConnections().map((c) => c.remotePeer.toString()) }
  },
  async peer_info ({ peer }) {
    try {
      return { event: 'peer_info', ...await peerInfo(peer) }
    } catch (e) {
      return { event: 'peer_info_error', error: String(e?.message ?? e) }
    }
  },
  async wait_peer_addr ({ peer, addr, ms = 10000 }) {
    const has = async () => {
      try {
        return (await peerInfo(peer)).addrs.includes(addr)
      } catch {
        return false
      }
    }
    if (await has()) return { event: 'peer_addr', found: true }
    const found = await new Promise((resolve) => {
      const timer = setTimeout(() => { node.removeEventListener('peer:update', check); resolve(false) }, ms)
      const check = async () => {
        if (!await has()) return
        clearTimeout(timer)
        node.removeEventListener('peer:update', check)
        resolve(true)
      }
      node.addEventListener('peer:update', check)
    })
    return { event: 'peer_addr', found }
  },
  async ping ({ addr }) {
    try {
      return { event: 'pinged', rtt: await node.services.ping.ping(multiaddr(addr)) }
    } catch (e) {
      return { event: 'ping_error', error: String(e?.message ?? e) }
    }
  },
  async subscribe ({ topic }) {
    node.services.pubsub.subscribe(topic)
    return { event: 'subscribed' }
  },
  mesh ({ topic }) {
    return { event: 'mesh', peers: node.services.pubsub.getMeshPeers(topic).map(String) }
  },
  async publish ({ topic, data }) {
    try {
      const result = await node.services.pubsub.publish(topic, Buffer.from(data, 'hex'))
      return { event: 'published', recipients: result.recipients.map(String) }
    } catch (e) {
      return { event: 'publish_error', error: String(e?.message ?? e) }
    }
  },
  async dht_routing () {
    const peers = [...node.services.dht.routingTable.kb.toIterable()].map((p) => p.peerId.toString())
    return { event: 'dht_routing', peers }
  },
  async dht_closest ({ key }) {
    const responders = []
    const peers = []
    for await (const e of node.services.dht.getClosestPeers(Buffer.from(key, 'hex'), { signal: AbortSignal.timeout(20000) })) {
      if (e.name === 'PEER_RESPONSE') responders.push(e.from.toString())
      if (e.name === 'FINAL_PEER') peers.push(e.peer.id.toString())
    }
    return { event: 'dht_closest', responders, peers }
  },
  async dht_put ({ key, value }) {
    try {
      const confirmed = []
      const errors = []
      for await (const e of node.services.dht.put(new TextEncoder().encode(key), Buffer.from(value, 'hex'), { signal: AbortSignal.timeout(20000) })) {
        if (e.name === 'PEER_RESPONSE' && e.messageName === 'PUT_VALUE') confirmed.push(e.from.toString())
        if (e.name === 'QUERY_ERROR') errors.push(String(e.error?.message ?? e.error))
      }
      return { event: 'dht_put', confirmed, errors }
    } catch (e) {
      return { event: 'dht_error', error: String(e?.message ?? e) }
    }
  },
  async dht_get ({ key }) {
    try {
      for await (const e of node.services.dht.get(new TextEncoder().encode(key), { signal: AbortSignal.timeout(20000) })) {
        if (e.name === 'VALUE') return { event: 'dht_value', found: true, value: hex(e.value), from: e.from.toString() }
      }
      return { event: 'dht_value', found: false }
    } catch (e) {
      if (e?.name === 'NotFoundError') return { event: 'dht_value', found: false }
      return { event: 'dht_error', error: String(e?.message ?? e) }
    }
  },
  async rr_echo ({ addr, data }) {
    try {
      const stream = await node.dialProtocol(multiaddr(addr), RR_ECHO)
      const [, answer] = await Promise.all([
        stream.sink([framed(Buffer.from(data, 'hex'))]),
        readAll(stream.source)
      ])
      if (answer.error) return { event: 'rr_error', error: answer.error }
      const body = unframe(answer.bytes)
      if (body == null) return { event: 'rr_error', error: 'incomplete response' }
      return { event: 'rr_echoed', data: hex(body) }
    } catch (e) {
      return { event: 'rr_error', error: String(e?.message ?? e) }
    }
  },
  async raw ({ addr, protocol, data }) {
    try {
      const stream = await node.dialProtocol(multiaddr(addr), protocol)
      const [, answer] = await Promise.all([
        stream.sink([Buffer.from(data, 'hex')]).catch((e) => e),
        readAll(stream.source)
      ])
      return { event: 'raw_reply', data: hex(answer.bytes), error: answer.error }
    } catch (e) {
      return { event: 'raw_error', error: String(e?.message ?? e) }
    }
  },
  async sync_answer ({ data }) {
    syncAnswer = Buffer.from(data, 'hex')
    return { event: 'sync_answer_set' }
  },
  async stop () {
    await node?.stop()
    return { event: 'stopped' }
  }
}

const lines = createInterface({ input: process.stdin })
for await (const line of lines) {
  if (!line.trim()) continue
  let command
  try {
    command = JSON.parse(line)
  } catch (e) {
    emit({ event: 'error', error: 'not JSON: ' + line })
    continue
  }
  const handler = commands[command.cmd]
  let reply
  try {
    reply = handler ? await handler(command) : { event: 'error', error: 'unknown command ' + command.cmd }
  } catch (e) {
    reply = { event: 'error', error: String(e?.stack ?? e) }
  }
  if (command.id !== undefined) reply.id = command.id
  emit(reply)
  if (command.cmd === 'stop') process.exit(0)
}
await node?.stop()
