#!/usr/bin/env bash
# The overlay through its queues (bench/overlay_load) beside js-libp2p
# (networking/tests/jspeer/sync_bench.mjs) sending the same sync frames, and gossip through the
# queues beside the gossip member alone, in one run (three rounds) in a private network
# namespace.
#
#   bench/overlay_bench.sh [build dir]
#
# CPUS (default 2-7): the cores both programs are pinned to; ours runs one thread per core.
# Per round: GetStatus round trips/s with INFLIGHT (100) on the way, and 50 x 4 KiB BlockRange
# answers/s and MB/s with INFLIGHT/10 on the way; then 1 KiB gossip messages with WINDOW (16)
# on the way, and once more with one on the way (the latency of the path itself):
# Broadcast -> Message through the overlay, and publish -> delivery of the member alone, in
# alternating slices. SECONDS_PER_PHASE (3), ROUNDS (3).
set -euo pipefail

build=$(realpath "${1:-build}")
here=$(cd "$(dirname "$0")/.." && pwd)
CPUS=${CPUS:-2-7}
SECONDS_PER_PHASE=${SECONDS_PER_PHASE:-3}
INFLIGHT=${INFLIGHT:-100}
WINDOW=${WINDOW:-16}
ROUNDS=${ROUNDS:-3}
cores=$(taskset -c "$CPUS" nproc)
jspeer="$here/networking/tests/jspeer"
export build jspeer CPUS SECONDS_PER_PHASE INFLIGHT WINDOW ROUNDS cores

unshare -n bash -c '
set -euo pipefail
ip link set lo up
ours() { taskset -c "$CPUS" "$build/bench/overlay_load" "$@" | grep -E "^(status_rate|range_rate|overlay|member) "; }
js() { (cd "$jspeer" && taskset -c "$CPUS" node --import ./polyfill.mjs sync_bench.mjs "$@"); }
echo "cores: $CPUS ($cores); sync: $INFLIGHT GetStatus on the way, 50 x 4 KiB answers; gossip: 1 KiB, $WINDOW on the way; $SECONDS_PER_PHASE s per phase"
for round in $(seq "$ROUNDS"); do
  osync=$(ours sync "$cores" "$SECONDS_PER_PHASE" "$INFLIGHT" | tr "\n" " ")
  jsync=$(js "$SECONDS_PER_PHASE" "$INFLIGHT" | tr "\n" " ")
  gossip=$(ours gossip "$cores" "$SECONDS_PER_PHASE" "$WINDOW" | tr "\n" " ")
  single=$(ours gossip "$cores" "$SECONDS_PER_PHASE" 1 | tr "\n" " ")
  python3 - "$round" "$osync" "$jsync" "$gossip" "$single" <<PY
import sys
r, osync, jsync, gossip, single = sys.argv[1:]
def fields(text):
    out, words = {}, text.split()
    for i, w in enumerate(words):
        width = {"status_rate": 1, "range_rate": 2, "overlay": 3, "member": 3}.get(w)
        if width:
            out[w] = [float(x) for x in words[i + 1:i + 1 + width]]
    return out
o, j, g, one = fields(osync), fields(jsync), fields(gossip), fields(single)
os_, js_ = o["status_rate"][0], j["status_rate"][0]
orr, omb = o["range_rate"]
jrr, jmb = j["range_rate"]
ov, m = g["overlay"], g["member"]
print(f"round {r}:")
print(f"  GetStatus round trips/s: ours {os_:.0f}, js {js_:.0f}, ours/js {os_/js_:.1f} (target >= 3)")
print(f"  BlockRange answers/s: ours {orr:.0f} ({omb:.0f} MB/s), js {jrr:.0f} ({jmb:.0f} MB/s), ours/js {orr/jrr:.1f} (target >= 3)")
print(f"  gossip messages/s: overlay {ov[0]:.0f}, member alone {m[0]:.0f}, overlay/member {ov[0]/m[0]:.2f} (target >= 0.90)")
print(f"  gossip p99: overlay {ov[2]:.2f} ms, member alone {m[2]:.2f} ms, overlay/member {ov[2]/m[2]:.2f} (target <= 1.10); p50 {ov[1]:.2f} / {m[1]:.2f} ms")
ov1, m1 = one["overlay"], one["member"]
print(f"  one on the way: p99 overlay {ov1[2]:.3f} ms, member alone {m1[2]:.3f} ms, overlay/member {ov1[2]/m1[2]:.2f}; p50 {ov1[1]:.3f} / {m1[1]:.3f} ms")
PY
done
'
