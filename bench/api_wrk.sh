#!/usr/bin/env bash
# Bounded load check of the node HTTP API with wrk: GET /health and GET of a 1 KiB snapshot.
#
#   bench/api_wrk.sh [path/to/synchronizer-node]     starts a node in a private network
#                                                   namespace (root) and measures it
#   API_URL=http://127.0.0.1:7080 bench/api_wrk.sh   measures a node that already runs
#
# Settings: DURATION (default 10s), THREADS (2), CONNECTIONS (64).
set -euo pipefail

DURATION=${DURATION:-10s}
THREADS=${THREADS:-2}
CONNECTIONS=${CONNECTIONS:-64}

measure() {
  local base=$1
  head -c 1024 /dev/urandom > "$scratch/blob.bin"
  curl -sS --noproxy '*' -X PUT --data-binary @"$scratch/blob.bin" "$base/snapshots/bench/blob" >/dev/null
  for path in /health /snapshots/bench/blob; do
    echo "== GET $path ($THREADS threads, $CONNECTIONS connections, $DURATION)"
    wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$base$path"
  done
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

if [ -n "${API_URL:-}" ]; then
  measure "$API_URL"
  exit 0
fi

binary=${1:-build/synchronizer-node/synchronizer-node}
binary=$(realpath "$binary")
export -f measure
export scratch DURATION THREADS CONNECTIONS
# A namespace of its own: the node's fixed ports are free there and nothing leaves the machine.
unshare -n bash -c '
  set -euo pipefail
  ip link set lo up
  "$0" start --api-addr 127.0.0.1:7080 --storage-dir "$scratch/data" \
    --discovery-gateway http://127.0.0.1:9 >"$scratch/node.log" 2>&1 &
  node=$!
  for _ in $(seq 100); do
    curl -sf --noproxy "*" http://127.0.0.1:7080/health >/dev/null && break
    sleep 0.1
  done
  measure http://127.0.0.1:7080
  kill "$node"
  wait "$node" || true
' "$binary"
