#!/usr/bin/env bash
# The throughput of the transports against their anchors, in a private network namespace
# (root), sender and receiver pinned to a core each:
#
#   bench/transport_scenarios.sh [build dir]
#
# Each run measures, one after the other on the same two cores:
#   - transport_throughput: raw TCP (the anchor), encrypted TCP framing, ws, wss and QUIC to the
#     counting test server, 1 KiB and 64 KiB payloads, BENCH_SECONDS each;
#   - openssl speed -evp aes-256-gcm -seconds 3 (one core), the 16 KiB column;
#   - gtlsclient fetching 256 MiB from gtlsserver (ngtcp2's own client and server pair).
# and prints the ratios the targets are stated in (64 KiB payloads):
#   framing / min(raw TCP, AES-256-GCM at 16 KiB) >= 0.5, ws / raw TCP >= 0.5,
#   QUIC / ngtcp2 pair >= 0.7.
#
# Settings: SENDER_CPU (default 2), RECEIVER_CPU (3), BENCH_SECONDS (10), RUNS (3). (Not
# SECONDS: bash keeps its own count of the shell's seconds under that name.)
set -euo pipefail

build=$(realpath "${1:-build}")
SENDER_CPU=${SENDER_CPU:-2}
RECEIVER_CPU=${RECEIVER_CPU:-3}
SECONDS_EACH=${BENCH_SECONDS:-10}
RUNS=${RUNS:-3}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export build scratch SENDER_CPU RECEIVER_CPU SECONDS_EACH RUNS

unshare -n bash -c '
  set -euo pipefail
  ip link set lo up
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
    -keyout "$scratch/key.pem" -out "$scratch/cert.pem" 2>/dev/null
  for run in $(seq "$RUNS"); do
    echo "== run $run"
    taskset -c "$SENDER_CPU,$RECEIVER_CPU" "$build/bench/transport_throughput" --seconds "$SECONDS_EACH" \
      --sender-core "$SENDER_CPU" --receiver-core "$RECEIVER_CPU" | tee "$scratch/results"
    # The 16384-byte column of the last line, in 1000s of bytes per second.
    aes=$(taskset -c "$SENDER_CPU" openssl speed -evp aes-256-gcm -seconds 3 2>/dev/null | tail -1 | awk "{print \$NF}" | tr -d k)
    echo "RESULT aes_256_gcm 16384 $(awk "BEGIN {printf \"%.1f\", $aes / 1000}")" | tee -a "$scratch/results"
    (cd "$scratch" && exec taskset -c "$RECEIVER_CPU" gtlsserver -q --max-dyn-length=256M 127.0.0.1 7443 \
      "$scratch/key.pem" "$scratch/cert.pem") >/dev/null 2>&1 &
    server=$!
    for _ in $(seq 100); do grep -q ":1D13 " /proc/net/udp && break; sleep 0.05; done
    start=$(date +%s.%N)
    taskset -c "$SENDER_CPU" gtlsclient -q --exit-on-all-streams-close --no-quic-dump --no-http-dump \
      127.0.0.1 7443 https://127.0.0.1:7443/268435456 >/dev/null 2>&1 || true
    end=$(date +%s.%N)
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    echo "RESULT ngtcp2_pair 268435456 $(awk "BEGIN {printf \"%.1f\", 268435456 / ($end - $start) / 1e6}")" \
      | tee -a "$scratch/results"
    awk "
      /^RESULT/ { mbps[\$2 \" \" \$3] = \$4 }
      END {
        raw = mbps[\"raw_tcp 65536\"]; aes = mbps[\"aes_256_gcm 16384\"]
        anchor = raw < aes ? raw : aes
        printf \"ratios at 64 KiB: framing / min(raw, AES-GCM) %.2f (target 0.50)  ws / raw %.2f (0.50)  wss / raw %.2f  QUIC / ngtcp2 pair %.2f (0.70)\\n\",
          mbps[\"tcp_framing 65536\"] / anchor, mbps[\"ws 65536\"] / raw, mbps[\"wss 65536\"] / raw,
          mbps[\"quic 65536\"] / mbps[\"ngtcp2_pair 268435456\"]
      }" "$scratch/results"
  done
'
