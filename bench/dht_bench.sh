#!/usr/bin/env bash
# request/response and a DHT of one process, ours (bench/dht_load) beside js-libp2p
# (networking/tests/jspeer/dht_bench.mjs) doing the same, in one run (three rounds) in a
# private network namespace.
#
#   bench/dht_bench.sh [build dir]
#
# CPUS (default 2-7): the cores both programs are pinned to; ours runs one thread per core.
# Per round: request/response round trips per second with INFLIGHT (100) on the way on one
# connection and the p50 of one at a time, 64-byte records; then NODES (20) DHT nodes each
# dialling 4 random others: p50 and p99 of OPS (30) puts and gets, and lookups per second
# with one running on each node. SECONDS_PER_PHASE (5), ROUNDS (3).
set -euo pipefail

build=$(realpath "${1:-build}")
here=$(cd "$(dirname "$0")/.." && pwd)
CPUS=${CPUS:-2-7}
SECONDS_PER_PHASE=${SECONDS_PER_PHASE:-5}
INFLIGHT=${INFLIGHT:-100}
NODES=${NODES:-20}
OPS=${OPS:-30}
ROUNDS=${ROUNDS:-3}
cores=$(taskset -c "$CPUS" nproc)
jspeer="$here/networking/tests/jspeer"
export build jspeer CPUS SECONDS_PER_PHASE INFLIGHT NODES OPS ROUNDS cores

unshare -n bash -c '
set -euo pipefail
ip link set lo up
ours() { taskset -c "$CPUS" "$build/bench/dht_load" "$@"; }
js() { (cd "$jspeer" && taskset -c "$CPUS" node --import ./polyfill.mjs dht_bench.mjs "$@"); }
echo "cores: $CPUS ($cores); request/response: $INFLIGHT on the way, 64-byte records; DHT: $NODES nodes each side, $OPS puts and gets, $SECONDS_PER_PHASE s per phase"
for round in $(seq "$ROUNDS"); do
  orr=$(ours rr "$cores" "$SECONDS_PER_PHASE" "$INFLIGHT" | tr "\n" " ")
  jrr=$(js rr "$SECONDS_PER_PHASE" "$INFLIGHT" | tr "\n" " ")
  odht=$(ours dht "$NODES" "$cores" "$SECONDS_PER_PHASE" "$OPS" | tr "\n" " ")
  jdht=$(js dht "$NODES" "$SECONDS_PER_PHASE" "$OPS" | tr "\n" " ")
  python3 - "$round" "$orr" "$jrr" "$odht" "$jdht" <<PY
import sys
r, orr, jrr, odht, jdht = sys.argv[1:]
def fields(text):
    out, words = {}, text.split()
    for i, w in enumerate(words):
        width = {"rr_rate": 1, "rr_one": 3, "put": 4, "get": 4, "lookups": 1}.get(w)
        if width:
            out[w] = words[i + 1:i + 1 + width]
    return out
o, j = fields(orr + " " + odht), fields(jrr + " " + jdht)
print(f"round {r}:")
orate, jrate = float(o["rr_rate"][0]), float(j["rr_rate"][0])
print(f"  rr round trips/s: ours {orate:.0f}, js {jrate:.0f}, ours/js {orate/jrate:.2f} (target >= 3)")
op50, jp50 = float(o["rr_one"][1]), float(j["rr_one"][1])
print(f"  rr one at a time p50: ours {op50:.3f} ms, js {jp50:.3f} ms, js/ours {jp50/op50:.2f}")
for op in ("put", "get"):
    n, p50, p99, bad = o[op]; jn, jp50, jp99, jbad = j[op]
    print(f"  {op}: ours p50 {float(p50):.2f} ms p99 {float(p99):.2f} ms ({bad} failed of {n}); js p50 {float(jp50):.2f} ms p99 {float(jp99):.2f} ms ({jbad} failed of {jn}); p50 js/ours {float(jp50)/float(p50):.2f} (target >= 1)")
ol, jl = float(o["lookups"][0]), float(j["lookups"][0])
print(f"  lookups/s, one per node at once: ours {ol:.0f}, js {jl:.1f}, ours/js {ol/jl:.1f} (target >= 3)")
PY
done
'
