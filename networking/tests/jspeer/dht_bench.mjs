// Request/response and the DHT among js-libp2p nodes of this one process, as bench/dht_load
// does it for ours.
//
//   node --import ./polyfill.mjs dht_bench.mjs rr SECONDS INFLIGHT
//     Two nodes on one connection, /rr-echo/1.0.0 with 64-byte records (one uvarint-prefixed
//     request, the same bytes back). Prints, unless INFLIGHT is 0,
//       rr_rate <round trips per second with INFLIGHT on the way>
//     then, one at a time for SECONDS,
//       rr_one <round trips> <p50 ms> <p99 ms>
//   node --import ./polyfill.mjs dht_bench.mjs dht NODES SECONDS OPS
//     NODES nodes, each dialling 4 random others, DHT in server mode on /validator-dht/1.0.0.
//     OPS puts one after another from random nodes, then OPS gets of those keys from other
//     random nodes (the first value from another node ends a get), then lookups of random keys,
//     one running on each node at once, for SECONDS. Prints
//       put <count> <p50 ms> <p99 ms> <failed>
//       get <count> <p50 ms> <p99 ms> <missed>
//       lookups <per second>
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { randomBytes } from 'node:crypto'
import { setMaxListeners } from 'node:events'
import { RR_ECHO, answerEcho, dhtService, exchange, framed } from './common.mjs'

const [mode, ...rest] = process.argv.slice(2)
const RECORD_BYTES = 64

function percentile (values, p) {
  if (values.length === 0) return 0
  const sorted = [...values].sort((a, b) => a - b)
  return sorted[Math.floor(p * (sorted.length - 1))]
}

async function makeNode (dht) {
  const node = await createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    connectionManager: { maxConnections: 1000, inboundConnectionThreshold: Infinity },
    services: {
      identify: identify(),
      ping: ping(),
      ...(dht ? { dht: dhtService() } : {})
    }
  })
  await node.handle(RR_ECHO, answerEcho, { maxInboundStreams: 1024, maxOutboundStreams: 1024 })
  return node
}

async function rr (seconds, inflight) {
  const [a, b] = [await makeNode(false), await makeNode(false)]
  const connection = await a.dial(b.getMultiaddrs()[0])
  const request = framed(Buffer.alloc(RECORD_BYTES, 7))
  for (let i = 0; i < 200; i++) await exchange(connection, RR_ECHO, request) // warm-up
  if (inflight > 0) {
    let done = 0
    let running = true
    const started = performance.now()
    await Promise.all(Array.from({ length: inflight }, async () => {
      while (running) {
        await exchange(connection, RR_ECHO, request)
        done++
        if (performance.now() - started >= seconds * 1000) running = false
      }
    }))
    console.log(`rr_rate ${(done / ((performance.now() - started) / 1000)).toFixed(0)}`)
  }
  const times = []
  const until = performance.now() + seconds * 1000
  while (performance.now() < until) {
    const t = performance.now()
    await exchange(connection, RR_ECHO, request)
    times.push(performance.now() - t)
  }
  console.log(`rr_one ${times.length} ${percentile(times, 0.5).toFixed(3)} ${percentile(times, 0.99).toFixed(3)}`)
  await Promise.all([a.stop(), b.stop()])
}

async function drain (iterable) {
  for await (const _ of iterable) {} // eslint-disable-line no-unused-vars
}

async function dht (nodes, seconds, ops) {
  const all = []
  for (let i = 0; i < nodes; i++) all.push(await makeNode(true))
  const pick = (n, not) => {
    for (;;) {
      const k = Math.floor(Math.random() * n)
      if (k !== not) return k
    }
  }
  await Promise.all(all.map(async (node, i) => {
    const chosen = new Set()
    while (chosen.size < Math.min(4, nodes - 1)) chosen.add(pick(nodes, i))
    for (const j of chosen) await node.dial(all[j].getMultiaddrs()[0]).catch(() => {})
  }))
  // Identify has told every node of its neighbours, and the first self lookups have run.
  const until = Date.now() + 20000
  while (all.some((n) => n.services.dht.routingTable.size < 4) && Date.now() < until) {
    await new Promise((resolve) => setTimeout(resolve, 50))
  }
  await new Promise((resolve) => setTimeout(resolve, 1000))

  const value = Buffer.alloc(RECORD_BYTES, 9)
  const puts = []
  const keys = []
  let failed = 0
  for (let i = 0; i < ops; i++) {
    const key = new TextEncoder().encode(`/test/bench-${i}-${randomBytes(4).toString('hex')}`)
    const from = pick(nodes, -1)
    const t = performance.now()
    try {
      await drain(all[from].services.dht.put(key, value, { signal: AbortSignal.timeout(60000) }))
    } catch {
      failed++
    }
    puts.push(performance.now() - t)
    keys.push([key, from])
  }
  console.log(`put ${puts.length} ${percentile(puts, 0.5).toFixed(3)} ${percentile(puts, 0.99).toFixed(3)} ${failed}`)

  const gets = []
  let missed = 0
  for (const [key, from] of keys) {
    const node = all[pick(nodes, from)]
    const self = node.peerId.toString()
    const controller = new AbortController()
    const t = performance.now()
    let found = false
    try {
      for await (const e of node.services.dht.get(key, { signal: controller.signal })) {
        if (e.name === 'VALUE' && e.from.toString() !== self) {
          found = true
          break
        }
      }
    } catch {}
    controller.abort()
    gets.push(performance.now() - t)
    if (!found) missed++
  }
  console.log(`get ${gets.length} ${percentile(gets, 0.5).toFixed(3)} ${percentile(gets, 0.99).toFixed(3)} ${missed}`)

  // Lookups that end within the phase count; those still running at its end are aborted.
  let lookups = 0
  let lookupErrors = 0
  let firstError
  const phase = new AbortController()
  setMaxListeners(Infinity, phase.signal)
  const started = performance.now()
  const loops = all.map(async (node) => {
    while (!phase.signal.aborted) {
      try {
        await drain(node.services.dht.getClosestPeers(randomBytes(32), { signal: phase.signal }))
        if (!phase.signal.aborted) lookups++
      } catch (e) {
        if (!phase.signal.aborted) lookupErrors++
        firstError ??= String(e?.message ?? e)
      }
      await new Promise((resolve) => setImmediate(resolve))
    }
  })
  await new Promise((resolve) => setTimeout(resolve, seconds * 1000))
  const counted = lookups
  const elapsed = (performance.now() - started) / 1000
  phase.abort()
  // Aborted lookups do not always end (js-libp2p 2.x): they are not waited for, and the
  // process exits without stopping its nodes.
  void loops
  console.log(`lookups ${(counted / elapsed).toFixed(1)}`)
  if (lookupErrors > 0) console.error(`${lookupErrors} lookups failed: ${firstError}`)
}

if (mode === 'rr') await rr(Number(rest[0]), Number(rest[1]))
else if (mode === 'dht') await dht(Number(rest[0]), Number(rest[1]), Number(rest[2]))
else throw new Error('mode: rr or dht')
process.exit(0)
