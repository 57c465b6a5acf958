#!/usr/bin/env bash
# The WebRTC transport's throughput against its anchors, and what a peer that never receives
# costs (root: transport_throughput makes its own network namespace with a veth pair):
#
#   bench/webrtc_scenarios.sh [build dir]
#
# Each run measures, one after the other: raw TCP over loopback, WebRTCTransport to a counting
# webrtcbin answerer, and the bare stack (webrtcbin's send_data_full under the same buffer rule),
# at 1 KiB and at the largest message webrtcbin's 65536-byte max-message-size lets through
# (a payload of 65482 bytes: 65536 encoded), BENCH_SECONDS each; then prints the ratios at the large
# size (target: webrtc / bare >= 0.80). One stall measurement follows the runs.
#
# Settings: SENDER_CPU (default 2), RECEIVER_CPU (3), BENCH_SECONDS (10), RUNS (3). (Not
# SECONDS: bash counts the seconds since the shell started in it.)
set -euo pipefail

build=$(realpath "${1:-build}")
SENDER_CPU=${SENDER_CPU:-2}
RECEIVER_CPU=${RECEIVER_CPU:-3}
SECONDS_EACH=${BENCH_SECONDS:-10}
RUNS=${RUNS:-3}
large=65482

results=$(mktemp)
trap 'rm -f "$results"' EXIT
for run in $(seq "$RUNS"); do
  echo "== run $run"
  taskset -c "$SENDER_CPU,$RECEIVER_CPU" "$build/bench/transport_throughput" --seconds "$SECONDS_EACH" \
    --sender-core "$SENDER_CPU" --receiver-core "$RECEIVER_CPU" \
    --modes raw_tcp,webrtc,webrtc_bare --payloads "1024,$large" | tee "$results"
  awk -v large="$large" '
    /^RESULT/ { mbps[$2 " " $3] = $4 }
    END {
      printf "ratios at %d bytes: webrtc / bare %.2f (target 0.80)  webrtc / raw TCP %.3f\n", large,
        mbps["webrtc " large] / mbps["webrtc_bare " large], mbps["webrtc " large] / mbps["raw_tcp " large]
      printf "ratios at 1024 bytes: webrtc / bare %.2f  webrtc / raw TCP %.3f\n",
        mbps["webrtc 1024"] / mbps["webrtc_bare 1024"], mbps["webrtc 1024"] / mbps["raw_tcp 1024"]
    }' "$results"
done
echo "== a receiver that never receives (at most 10 s of sending)"
taskset -c "$SENDER_CPU,$RECEIVER_CPU" "$build/bench/transport_throughput" \
  --modes webrtc_stall --payloads "1024,$large" 2>/dev/null
