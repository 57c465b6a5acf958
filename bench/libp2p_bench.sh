#!/usr/bin/env bash
# The libp2p layer's throughput and handshake rate, ours beside js-libp2p and beside what
# OpenSSL does on one core, all in one run (three rounds) in a private network namespace.
#
#   bench/libp2p_bench.sh [build dir]
#
# Listeners run on LISTEN_CPU (default 2), dialers on DIAL_CPUS (default 3-4; the stream
# benchmarks use the first of them). Anchors: `openssl speed -evp chacha20-poly1305` at
# 16 KiB, and `openssl speed ecdhx25519 ed25519` for the handshake bound, on the listener core;
# plain TCP over loopback (no encryption, no framing) for what the kernel itself allows.
# Two figures for each: the rate by the clock, and the rate per core (bytes or handshakes per
# second of CPU time the busier end spent, which is how openssl times itself): on a shared
# machine the clock counts the time others held our cores, CPU time does not.
# Sizes: BYTES (default 512 MiB on one stream, the same spread over eight), HANDSHAKES (3000).
set -euo pipefail

build=$(realpath "${1:-build}")
here=$(cd "$(dirname "$0")/.." && pwd)
LISTEN_CPU=${LISTEN_CPU:-2}
DIAL_CPUS=${DIAL_CPUS:-3-4}
BYTES=${BYTES:-536870912}
HANDSHAKES=${HANDSHAKES:-3000}
ROUNDS=${ROUNDS:-3}
jspeer="$here/networking/tests/jspeer"
first_dial_cpu=${DIAL_CPUS%%[-,]*}
export build jspeer LISTEN_CPU DIAL_CPUS BYTES HANDSHAKES ROUNDS first_dial_cpu

unshare -n bash -c '
set -euo pipefail
ip link set lo up
load="$build/bench/libp2p_load"

# A listener on the listener core (ours or js), kept by a coprocess of this shell; its
# address goes to $addr; listener_cpu asks it for the CPU seconds it has used.
start_ours() {
  coproc OURS { taskset -c "$LISTEN_CPU" "$load" serve /ip4/127.0.0.1/tcp/0; }
  read -r -u "${OURS[0]}" line
  addr=${line#listening }
}
ours_cpu() {
  echo cpu >&"${OURS[1]}"
  read -r -u "${OURS[0]}" line
  echo "${line#cpu }"
}
start_js() {
  coproc JSL { cd "$jspeer" && taskset -c "$LISTEN_CPU" node --import ./polyfill.mjs peer.mjs; }
  echo "{\"cmd\":\"start\",\"listen\":\"/ip4/127.0.0.1/tcp/0\"}" >&"${JSL[1]}"
  read -r -u "${JSL[0]}" line
  addr=$(echo "$line" | python3 -c "import json,sys; print(json.load(sys.stdin)[\"addrs\"][0])")
}
js_cpu() {  # the listener also reports its connections: those lines are passed over
  echo "{\"cmd\":\"cpu\"}" >&"${JSL[1]}"
  line=
  while [[ $line != *\"event\":\"cpu\"* ]]; do read -r -u "${JSL[0]}" line; done
  echo "$line" | python3 -c "import json,sys; print(json.load(sys.stdin)[\"seconds\"])"
}
js_client() {  # one command to a fresh js dialer
  (cd "$jspeer" && printf "{\"cmd\":\"start\"}\n%s\n{\"cmd\":\"stop\"}\n" "$1" |
     taskset -c "$2" node --import ./polyfill.mjs peer.mjs | grep -E "\"(sunk|handshook)\"")
}
# Plain TCP over loopback: a receiver on the listener core, a sender on the first dialer
# core, 256 KiB writes; prints "<bytes> <seconds> <receiver cpu> <sender cpu>".
plain_tcp() {
  python3 - "$LISTEN_CPU" "$first_dial_cpu" "$BYTES" <<PY
import os, socket, sys, time
listen_cpu, dial_cpu, total = int(sys.argv[1].split(",")[0].split("-")[0]), int(sys.argv[2]), int(sys.argv[3])
server = socket.socket(); server.bind(("127.0.0.1", 0)); server.listen(1)
result_in, result_out = os.pipe()
pid = os.fork()
if pid == 0:
    os.sched_setaffinity(0, {dial_cpu})
    s = socket.create_connection(server.getsockname()); block = b"x" * 262144; sent = 0
    t = os.times()
    while sent < total:
        s.sendall(block); sent += len(block)
    s.close(); t2 = os.times()
    os.write(result_out, f"{t2.user + t2.system - t.user - t.system}".encode()); os._exit(0)
os.sched_setaffinity(0, {listen_cpu})
c, _ = server.accept(); buffer = bytearray(262144); view = memoryview(buffer); got = 0
start = time.monotonic(); t = os.times()
while True:
    n = c.recv_into(view)
    if not n: break
    got += n
seconds = time.monotonic() - start; t2 = os.times()
os.waitpid(pid, 0)
print(got, seconds, t2.user + t2.system - t.user - t.system, os.read(result_in, 64).decode())
PY
}
field() { python3 -c "import json,sys; d=json.load(sys.stdin); print(d[\"$1\"])"; }

chacha=$(taskset -c "$LISTEN_CPU" openssl speed -seconds 3 -bytes 16384 -evp chacha20-poly1305 2>/dev/null |
         awk "/^ChaCha20-Poly1305/ {print \$2}" | tr -d k)
x25519=$(taskset -c "$LISTEN_CPU" openssl speed -seconds 3 ecdhx25519 2>/dev/null | awk "/X25519/ {print \$NF}")
verify=$(taskset -c "$LISTEN_CPU" openssl speed -seconds 3 ed25519 2>/dev/null | awk "/Ed25519/ {print \$NF}")
python3 - "$chacha" "$x25519" "$verify" <<PY
import sys
chacha, x, v = float(sys.argv[1]) * 1000, float(sys.argv[2]), float(sys.argv[3])
print(f"openssl one core: chacha20-poly1305 16 KiB {chacha/1e6:.0f} MB/s; X25519 {x:.0f} op/s; Ed25519 verify {v:.0f}/s")
print(f"handshake bound 1/(keygen + 2 DH + verify) = {1/(3/x + 1/v):.0f}/s; with the 3 DH of XX {1/(4/x + 1/v):.0f}/s")
PY

for round in $(seq "$ROUNDS"); do
  echo "== round $round"
  plain=$(plain_tcp)
  start_ours
  one=$(taskset -c "$first_dial_cpu" "$load" sink "$addr" "$BYTES" 1)
  eight=$(taskset -c "$first_dial_cpu" "$load" sink "$addr" $((BYTES / 8)) 8)
  before=$(ours_cpu)
  shakes=$(THREADS=2 taskset -c "$DIAL_CPUS" "$load" handshakes "$addr" "$HANDSHAKES" 32)
  shakes_cpu=$(python3 -c "print($(ours_cpu) - $before)")
  exec {OURS[1]}>&-; wait "$OURS_PID" 2>/dev/null || true
  start_js
  js_one=$(js_client "{\"cmd\":\"sink\",\"addr\":\"$addr\",\"bytes\":$((BYTES / 4)),\"streams\":1}" "$first_dial_cpu")
  before=$(js_cpu)
  js_shakes=$(js_client "{\"cmd\":\"handshakes\",\"addr\":\"$addr\",\"count\":$((HANDSHAKES / 3)),\"parallel\":32}" "$DIAL_CPUS")
  js_shakes_cpu=$(python3 -c "print($(js_cpu) - $before)")
  exec {JSL[1]}>&-; wait "$JSL_PID" 2>/dev/null || true
  python3 - "$chacha" "$x25519" "$verify" "$plain" "$one" "$eight" "$shakes" "$shakes_cpu" "$js_one" "$js_shakes" "$js_shakes_cpu" <<PY
import json, sys
a = sys.argv
chacha, x, v = float(a[1]) * 1000, float(a[2]), float(a[3])
n, s, rc, sc = map(float, a[4].split()); plain, plain_core = n / s, n / max(rc, sc)
def rate(line):  # by the clock, and per second of dialer CPU
    _, n, s, c = line.split(); return float(n) / float(s), float(n) / float(c)
one, one_core = rate(a[5]); eight, _ = rate(a[6]); shakes, _ = rate(a[7])
shakes_core = float(a[7].split()[1]) / float(a[8])
js_one = json.loads(a[9]); js_one, js_one_core = js_one["bytes"] / js_one["seconds"], js_one["bytes"] / js_one["cpu"]
js_sh = json.loads(a[10]); js_ok = js_sh["count"] - js_sh["failed"]
js_sh, js_sh_core = js_ok / js_sh["seconds"], js_ok / float(a[11])
bound = 1 / (3 / x + 1 / v)
print(f"plain tcp    {plain/1e6:5.0f} MB/s, {plain_core/1e6:5.0f} MB/s per core")
print(f"stream ours  {one/1e6:5.0f} MB/s, {one_core/1e6:5.0f} MB/s per dialer core = {one_core/chacha:4.0%} of openssl, "
      f"{one/plain:4.0%} of plain tcp; js {js_one/1e6:.0f} MB/s ({js_one_core/1e6:.0f} per core): "
      f"ours {one/js_one:.1f}x by the clock, {one_core/js_one_core:.1f}x per core")
print(f"8 streams    {eight/1e6:5.0f} MB/s = {eight/one:4.0%} of one")
print(f"handshakes   ours {shakes:5.0f}/s, {shakes_core:5.0f}/s per listener core = {shakes_core/bound:4.0%} of the bound; "
      f"js {js_sh:.0f}/s ({js_sh_core:.0f} per core): ours {shakes/js_sh:.1f}x by the clock, {shakes_core/js_sh_core:.1f}x per core")
PY
done
'
