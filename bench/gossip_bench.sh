#!/usr/bin/env bash
# Gossip among eight nodes of one process, ours (bench/gossip_load) beside js-libp2p
# (networking/tests/jspeer/gossip_bench.mjs) doing the same, and beside the Ed25519
# verification rate of `openssl speed` on the same cores, in one run (three rounds) in a
# private network namespace.
#
#   bench/gossip_bench.sh [build dir]
#
# CPUS (default 6): the cores every program is pinned to; ours runs one thread per core and
# the anchor is `openssl speed -multi` over as many. Per round: deliveries per second at
# saturation for both, then the publish-to-delivery latency of both at a tenth of our
# saturated message rate, and ours again with TCP_NODELAY set through the transport's test
# hook, to show what Nagle costs. SECONDS (5) per phase, WINDOW (16) messages on the way per
# node at saturation, ROUNDS (3).
set -euo pipefail

build=$(realpath "${1:-build}")
here=$(cd "$(dirname "$0")/.." && pwd)
CPUS=${CPUS:-6}
SECONDS_PER_PHASE=${SECONDS_PER_PHASE:-5}
WINDOW=${WINDOW:-16}
ROUNDS=${ROUNDS:-3}
NODES=8
cores=$(taskset -c "$CPUS" nproc)
jspeer="$here/networking/tests/jspeer"
export build jspeer CPUS SECONDS_PER_PHASE WINDOW ROUNDS NODES cores

unshare -n bash -c '
set -euo pipefail
ip link set lo up
ours() { taskset -c "$CPUS" "$build/bench/gossip_load" "$NODES" "$cores" "$SECONDS_PER_PHASE" "$@"; }
js() { (cd "$jspeer" && taskset -c "$CPUS" node --import ./polyfill.mjs gossip_bench.mjs "$NODES" "$SECONDS_PER_PHASE" "$@"); }
verify_rate() {
  taskset -c "$CPUS" openssl speed -elapsed -seconds 3 -multi "$cores" ed25519 2>/dev/null |
    awk "/Ed25519/ {v=\$NF} END {print v}"
}
echo "cores: $CPUS ($cores); $NODES nodes each side, 1 KiB messages, window $WINDOW, $SECONDS_PER_PHASE s per phase"
for round in $(seq "$ROUNDS"); do
  v1=$(verify_rate)
  o=$(ours "$WINDOW" 0 | awk "/^saturation/ {print \$2, \$3, \$4}")
  j=$(js "$WINDOW" 0 | awk "/^saturation/ {print \$2, \$3, \$4}")
  v2=$(verify_rate)
  rate=$(echo "$o" | awk "{r = int(\$2 / 10); print (r < 1 ? 1 : r)}")
  ol=$(ours 0 "$rate" | awk "/^latency/ {print \$3, \$4, \$5, \$6}")
  jl=$(js 0 "$rate" | awk "/^latency/ {print \$3, \$4, \$5, \$6}")
  nl=$(GOSSIP_TCP_NODELAY=1 ours 0 "$rate" | awk "/^latency/ {print \$3, \$4, \$5, \$6}")
  python3 - "$round" "$v1" "$v2" "$o" "$j" "$rate" "$ol" "$jl" "$nl" <<PY
import sys
r, v1, v2, o, j, rate, ol, jl, nl = sys.argv[1:]
verify = (float(v1) + float(v2)) / 2
od, om, ost = map(float, o.split()); jd, jm, jst = map(float, j.split())
def lat(s):
    n, p50, p99, mx = s.split()
    return f"{int(n)} deliveries, p50 {float(p50):.2f} ms, p99 {float(p99):.2f} ms, max {float(mx):.1f} ms"
print(f"round {r}: openssl Ed25519 verify {verify:.0f}/s")
print(f"  saturation: ours {od:.0f} deliveries/s ({om:.0f} msg/s, {ost:.0f} stalled), js {jd:.0f} deliveries/s ({jm:.0f} msg/s, {jst:.0f} stalled)")
print(f"  ratios: ours/js {od/jd:.2f} (target >= 3); ours/verify limit {od/verify:.2f} (target >= 0.5)")
print(f"  latency at {rate} msg/s: ours {lat(ol)}; js {lat(jl)}; ours with TCP_NODELAY {lat(nl)}")
PY
done
'
