#!/usr/bin/env bash
# Runs one relay load scenario against a node started for it, each in a private network
# namespace (root), the node and the generator pinned to separate cores.
#
#   bench/relay_scenarios.sh SCENARIO [build dir]
#
#   fanout  1 island x 100 clients, 1 sender as fast as the island takes it; the late JOIN at
#           the end shows the SYNC of the full log
#   islands 1000 islands x 10 clients, 1 sender each at 10 SENDs/s
#   idle    10,000 joined idle connections (1000 islands x 10): node RSS per connection
#   nats    the fan-out through nats-server instead: 100 subscribers, 1 publisher
#
# Settings: NODE_CPUS (default 0-3), LOAD_CPUS (4-7), DURATION (10), WARMUP (2), PAYLOAD (64);
# LOAD_ARGS adds options to relay_load (e.g. "--tps 0.001"), GENERATOR runs another build's
# relay_load (so that two builds of the node meet the same generator).
set -euo pipefail

scenario=${1:?scenario: fanout, islands, idle or nats}
build=$(realpath "${2:-build}")
NODE_CPUS=${NODE_CPUS:-0-3}
LOAD_CPUS=${LOAD_CPUS:-4-7}
DURATION=${DURATION:-10}
WARMUP=${WARMUP:-2}
PAYLOAD=${PAYLOAD:-64}
LOAD_ARGS=${LOAD_ARGS:-}
GENERATOR=$(realpath "${GENERATOR:-$build/bench/relay_load}")

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export build scratch scenario NODE_CPUS LOAD_CPUS DURATION WARMUP PAYLOAD LOAD_ARGS GENERATOR

# A namespace of its own: the node's fixed ports are free there and nothing leaves the machine.
unshare -n bash -c '
  set -euo pipefail
  ip link set lo up
  timing=(--duration "$DURATION" --warmup "$WARMUP" --payload "$PAYLOAD")
  if [ "$scenario" = nats ]; then
    taskset -c "$NODE_CPUS" nats-server -a 127.0.0.1 -p 4222 >"$scratch/nats.log" 2>&1 &
    server=$!
    sleep 0.5
    taskset -c "$LOAD_CPUS" "$build/bench/nats_fanout" --subscribers 100 "${timing[@]}" 127.0.0.1:4222 || status=$?
    kill "$server"
    wait "$server" || true
    exit "${status:-0}"
  fi
  taskset -c "$NODE_CPUS" "$build/synchronizer-node/synchronizer-node" start --api-addr 127.0.0.1:7080 \
    --storage-dir "$scratch/data" --discovery-gateway http://127.0.0.1:9 >"$scratch/node.log" 2>&1 &
  node=$!
  for _ in $(seq 100); do
    curl -sf --noproxy "*" http://127.0.0.1:7080/health >/dev/null && break
    sleep 0.1
  done
  load=(taskset -c "$LOAD_CPUS" "$GENERATOR" --node-pid "$node" $LOAD_ARGS)
  case "$scenario" in
    fanout) "${load[@]}" --islands 1 --clients-per-island 100 --senders 1 --rate 0 "${timing[@]}" || status=$? ;;
    islands) "${load[@]}" --islands 1000 --clients-per-island 10 --senders 1000 --rate 10000 "${timing[@]}" || status=$? ;;
    idle) "${load[@]}" --islands 1000 --idle 10000 || status=$? ;;
    *) echo "unknown scenario $scenario" >&2; status=2 ;;
  esac
  kill "$node"
  wait "$node" || true
  exit "${status:-0}"
'
