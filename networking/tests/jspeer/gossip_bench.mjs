// Gossip among js-libp2p nodes of this one process, as bench/gossip_load does it for ours:
// every node connected to every other over loopback, all on one topic with the overlay's mesh
// settings, each publishing 1 KiB messages.
//
//   node --import ./polyfill.mjs gossip_bench.mjs NODES SECONDS WINDOW RATE
//
// Saturation (unless WINDOW is 0): each node keeps WINDOW messages of its own on the way (until
// every other node has it) for SECONDS; prints
//   saturation <deliveries per second> <messages per second> <stalled messages>
// Latency (unless RATE is 0): the nodes together publish RATE messages per second for SECONDS;
// prints
//   latency <rate> <deliveries> <p50 ms> <p99 ms> <max ms>
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { gossipsub } from '@chainsafe/libp2p-gossipsub'
import { identify } from '@libp2p/identify'

const [nodes, seconds, window, rate] = process.argv.slice(2).map(Number)
const TOPIC = 'validator-network/1.0.0'
const MESSAGE_BYTES = 1024
const now = () => Number(process.hrtime.bigint()) / 1e6 // ms

const all = []
for (let i = 0; i < nodes; i++) {
  all.push(await createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    connectionManager: { maxConnections: 1000, inboundConnectionThreshold: Infinity },
    services: {
      identify: identify(),
      pubsub: gossipsub({
        emitSelf: false,
        heartbeatInterval: 1000,
        D: 12,
        Dlo: 8,
        Dhi: 16,
        Dout: 4,
        fanoutTTL: 60000,
        seenTTL: 60000,
        floodPublish: true,
        allowPublishToZeroTopicPeers: true
      })
    }
  }))
}

let deliveries = 0
let published = 0
let publishErrors = 0
let closedLoop = false
let recording = false
const latencies = []
const remaining = new Int32Array(nodes * Math.max(window, 1))
const slot = (publisher, number) => publisher * Math.max(window, 1) + number % Math.max(window, 1)
const nextNumber = new Array(nodes).fill(0)

function publishOne (index) {
  const number = nextNumber[index]++
  const data = new Uint8Array(MESSAGE_BYTES)
  const view = new DataView(data.buffer)
  view.setUint32(0, index, true)
  view.setUint32(4, number, true)
  view.setFloat64(8, now(), true)
  remaining[slot(index, number)] = nodes - 1
  published++
  all[index].services.pubsub.publish(TOPIC, data).catch(() => { publishErrors++ })
}

// What each node took: a message counts once per node, as it does for ours.
const taken = new Set()
let repeated = 0
all.forEach((node, receiver) => {
  node.services.pubsub.subscribe(TOPIC)
  node.services.pubsub.addEventListener('message', (e) => {
    const data = e.detail.data
    if (data.length < 16) return
    const view = new DataView(data.buffer, data.byteOffset, data.byteLength)
    const publisher = view.getUint32(0, true)
    const number = view.getUint32(4, true)
    const key = (receiver * nodes + publisher) * 2 ** 32 + number
    if (taken.has(key)) {
      repeated++
      return
    }
    taken.add(key)
    deliveries++
    if (recording) latencies.push(now() - view.getFloat64(8, true))
    if (--remaining[slot(publisher, number)] === 0 && closedLoop) publishOne(publisher)
  })
})
for (let i = 0; i < nodes; i++) {
  for (let j = i + 1; j < nodes; j++) await all[i].dial(all[j].getMultiaddrs()[0])
}
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
const readyBy = now() + 30000
while (all.some((n) => n.services.pubsub.getSubscribers(TOPIC).length < nodes - 1) && now() < readyBy) await sleep(10)
await sleep(2200)

if (window > 0) {
  closedLoop = true
  for (let i = 0; i < nodes; i++) for (let k = 0; k < window; k++) publishOne(i)
  await sleep(1000)
  const d0 = deliveries
  const p0 = published
  const t0 = now()
  await sleep(seconds * 1000)
  const d1 = deliveries
  const p1 = published
  const elapsed = (now() - t0) / 1000
  closedLoop = false
  await sleep(2000)
  let stalled = 0
  for (const r of remaining) stalled += r > 0 ? 1 : 0
  console.log(`saturation ${((d1 - d0) / elapsed).toFixed(0)} ${((p1 - p0) / elapsed).toFixed(0)} ${stalled}`)
}

if (rate > 0) {
  recording = true
  const gap = 1000 * nodes / rate
  const until = now() + seconds * 1000
  await Promise.all(all.map(async (node, index) => {
    let next = now() + gap * index / nodes
    while (next < until) {
      const wait = next - now()
      if (wait > 0) await sleep(wait)
      publishOne(index)
      next += gap
    }
  }))
  await sleep(1000)
  recording = false
  latencies.sort((a, b) => a - b)
  const at = (p) => latencies.length ? latencies[Math.floor(p * (latencies.length - 1))] : 0
  console.log(`latency ${rate} ${latencies.length} ${at(0.5).toFixed(3)} ${at(0.99).toFixed(3)} ${(latencies.at(-1) ?? 0).toFixed(3)}`)
}
if (publishErrors > 0) console.error(`${publishErrors} publications failed`)
if (repeated > 0) console.error(`${repeated} messages delivered again to a node that had them`)
await Promise.all(all.map((n) => n.stop()))
process.exit(0)
