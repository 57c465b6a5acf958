#!/usr/bin/env bash
# Runs binary_record_bench and its anchors (memcpy inside the benchmark, `openssl speed -seconds 3
# ed25519` here) on one core, RUNS times (default 3), and prints each run's figures and ratios.
# Times are CPU times on both sides (`openssl speed` divides by user time unless -elapsed), so a
# core shared with other work skews the ratios less.
#   bench/binary_record_bench.sh [build dir]      CPU=4 RUNS=3 by default
set -euo pipefail
build=${1:-build}
cpu=${CPU:-4}
runs=${RUNS:-3}
bench=$build/bench/binary_record_bench
[ -x "$bench" ] || { echo "no $bench: build the benchmarks first (make bench)" >&2; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

for run in $(seq 1 "$runs"); do
  taskset -c "$cpu" "$bench" --benchmark_format=json --benchmark_min_time=1 >"$scratch/bench.json" 2>/dev/null
  taskset -c "$cpu" openssl speed -seconds 3 ed25519 >"$scratch/speed.txt" 2>/dev/null
  echo "run $run (core $cpu)"
  /usr/bin/python3 - "$scratch/bench.json" "$scratch/speed.txt" <<'PY'
import json, re, sys
results = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def ns(name):
    b = results[name]
    scale = {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]]
    return b["cpu_time"] * scale
speed = re.search(r"EdDSA \(Ed25519\)\s+\S+s\s+\S+s\s+([\d.]+)\s+([\d.]+)", open(sys.argv[2]).read())
openssl_sign, openssl_verify = float(speed.group(1)), float(speed.group(2))
print("  payload   encode ns  decode ns  memcpy ns  encode/memcpy  decode/memcpy")
for size, label in ((64, "64 B"), (1024, "1 KiB"), (65536, "64 KiB"), (1048576, "1 MiB")):
    enc = ns(f"BM_TransportMessageEncode/{size}")
    dec = ns(f"BM_TransportMessageDecode/{size}")
    cpy = ns(f"BM_MemcpyPayload/{size}")
    print(f"  {label:>7} {enc:11.1f} {dec:10.1f} {cpy:10.1f} {cpy / enc:13.0%} {cpy / dec:14.0%}")
sign, verify = 1e9 / ns("BM_Ed25519Sign"), 1e9 / ns("BM_Ed25519Verify")
print(f"  Ed25519 sign   {sign:9.0f}/s  openssl {openssl_sign:9.0f}/s  {sign / openssl_sign:5.0%}")
print(f"  Ed25519 verify {verify:9.0f}/s  openssl {openssl_verify:9.0f}/s  {verify / openssl_verify:5.0%}")
print(f"  Ed25519VerifyingKey::from_bytes {ns('BM_Ed25519VerifyingKeyFromBytes') / 1e3:.1f} us")
print(f"  BLAKE3 of 100 B {ns('BM_Blake3_100B'):.0f} ns")
PY
done
