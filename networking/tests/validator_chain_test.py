#!/usr/bin/python3
"""Four validator processes (validator-test-node) on the overlay, a js-libp2p gossipsub peer
and a fifth process that is not a validator and reaches the chain only through the js peer.

The validators commit a chain; one of them is killed with SIGKILL mid-run and started again
on its store: it catches up from its peers and votes again. No validator ever signs two blocks
at one height and view (every vote seen on the gossip is checked). The follower stores the
blocks it learns from the proposals and votes the js peer forwards. Afterwards ldb reads every
store from outside: same blocks at the same heights.

Usage: validator_chain_test.py <networking build dir> [--blocks N] [--restarts N]. Runs in a
network namespace of its own (127.0.0.2-7). Exits 77 without unshare, ldb, Node 20 or the js
peer's packages."""
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from private_network import enter_private_network  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
JSPEER = os.path.join(HERE, "jspeer")
TOPIC = "validator-network/1.0.0"
PORT = 9000
VALIDATORS = 4
SKIP = 77
STARTED = time.monotonic()


def skip(why):
    print("SKIP:", why)
    sys.exit(SKIP)


def node_major():
    try:
        out = subprocess.run(["node", "--version"], capture_output=True, text=True, timeout=10).stdout
        return int(out.strip().lstrip("v").split(".")[0])
    except (OSError, ValueError, subprocess.TimeoutExpired):
        return 0


class Process:
    """A child writing JSON lines; keeps its latest state and every vote it reports."""

    def __init__(self, name, argv, cwd, log_path):
        self.name = name
        self.log = open(log_path, "a")
        self.out = open(log_path[:-len(".log")] + ".out", "a")
        self.proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log, text=True, bufsize=1)
        self.events = queue.Queue()
        self.state = {"height": 0, "stored": 0}
        self.votes = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.strip()
            self.out.write(line + "\n")
            if not line.startswith("{"):
                continue
            try:
                event = json.loads(line)
            except json.JSONDecodeError:
                continue
            kind = event.get("event")
            with self.lock:
                if kind == "state":
                    self.state = event
                elif kind == "vote":
                    self.votes.append(event)
            if kind not in ("state", "vote"):
                self.events.put(event)

    def send(self, **command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()

    def wait(self, kind, timeout=20):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                event = self.events.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                break
            if event.get("event") == kind:
                return event
        raise AssertionError(f"{self.name}: no {kind} event within {timeout} s")

    def height(self):
        with self.lock:
            return self.state.get("stored", 0)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.kill()
        self.log.close()


def ed25519_public_key(seed):
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    return Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def ldb_blocks(store):
    """height -> value (hex) of the store's blocks family, read by RocksDB's own tool."""
    out = subprocess.run(["ldb", f"--db={store}", "--column_family=blocks", "--hex", "scan"],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, f"ldb cannot read {store}: {out.stderr}"
    blocks = {}
    for line in out.stdout.splitlines():
        if " : " not in line:
            continue
        key, value = line.split(" : ", 1)
        blocks[int(key, 16)] = value.strip()
    return blocks


def wait_until(what, condition, timeout):
    print(f"{time.monotonic() - STARTED:5.1f} s: waiting until {what}", flush=True)
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(0.1)
    raise AssertionError(f"timed out: {what}")


def validators_names():
    return [f"v{i}" for i in range(1, VALIDATORS + 1)]


def main():
    args = sys.argv[1:]
    if not args:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    build = os.path.abspath(args[0])
    blocks_wanted = 200
    restarts = 1
    if "--blocks" in args:
        blocks_wanted = int(args[args.index("--blocks") + 1])
    if "--restarts" in args:
        restarts = int(args[args.index("--restarts") + 1])
    program = os.path.join(build, "validator-test-node")
    if shutil.which("ldb") is None:
        skip("ldb (rocksdb-tools) is not installed")
    if node_major() < 20:
        skip("Node 20 or later is needed for the js-libp2p peer")
    if not os.path.isdir(os.path.join(JSPEER, "node_modules")):
        skip("the js peer's packages are not installed (scripts/install-deps runs npm ci)")
    enter_private_network("VALIDATOR_CHAIN_TEST_NETWORK")

    work = tempfile.mkdtemp(prefix="validator-chain-")
    procs = {}
    js = None
    try:
        # Identities and keys: each validator's overlay peer id is in the list beside its key.
        entries, seeds = [], {}
        for i in range(1, VALIDATORS + 1):
            name = f"v{i}"
            os.mkdir(os.path.join(work, name))
            out = subprocess.run([program, "identity"], cwd=os.path.join(work, name),
                                 capture_output=True, text=True, timeout=30).stdout
            peer_id = next(json.loads(l) for l in out.splitlines() if l.startswith("{"))["peer_id"]
            seeds[name] = os.urandom(32)
            entries.append({"id": name, "public_key": ed25519_public_key(seeds[name]).hex(),
                            "peer_id": peer_id, "endpoint": f"{name}.example:{PORT}", "stake": 100})
        validators_file = os.path.join(work, "validators.json")
        with open(validators_file, "w") as f:
            json.dump(entries, f)
        address = {e["id"]: f"/ip4/127.0.0.{i + 2}/tcp/{PORT}/p2p/{e['peer_id']}"
                   for i, e in enumerate(entries)}

        # The js peer first, then the follower behind it alone.
        js = Process("js", ["node", "--import", "./polyfill.mjs", "peer.mjs"], JSPEER,
                     os.path.join(work, "js.log"))
        js.send(cmd="start", listen=f"/ip4/127.0.0.6/tcp/{PORT}")
        js_start = js.wait("started")
        js_addr = js_start["addrs"][0]
        if "/p2p/" not in js_addr:
            js_addr += "/p2p/" + js_start["peer_id"]
        js.send(cmd="subscribe", topic=TOPIC)
        js.wait("subscribed")

        common = ["--validators", validators_file, "--durability", "page-cache",
                  "--block-interval-ms", "20", "--tick-ms", "50", "--clock-rate", "30",
                  "--data-dir", "./data", "--print-votes", "yes"]

        def start(name):
            i = int(name[1:])
            argv = [program, "run", "--id", name, "--listen", f"/ip4/127.0.0.{i + 1}/tcp/{PORT}",
                    "--key-seed", seeds[name].hex(), *common, "--bootstrap", js_addr]
            for j in range(1, i):
                argv += ["--bootstrap", address[f"v{j}"]]
            procs[name] = Process(name, argv, os.path.join(work, name),
                                  os.path.join(work, name + ".log"))

        os.mkdir(os.path.join(work, "follower"))
        procs["follower"] = Process(
            "follower", [program, "run", "--id", "follower", "--listen", f"/ip4/127.0.0.7/tcp/{PORT}",
                         *common, "--bootstrap", js_addr],
            os.path.join(work, "follower"), os.path.join(work, "follower.log"))
        follower_id = procs["follower"].wait("started")["peer_id"]
        # The follower hears only what the js peer forwards, and has nobody to catch up from:
        # it must be in the js peer's mesh before the first block goes out.
        def js_mesh():
            js.send(cmd="mesh", topic=TOPIC)
            return js.wait("mesh")["peers"]
        wait_until("the follower joins the js peer's mesh", lambda: follower_id in js_mesh(), 30)
        for i in range(1, VALIDATORS + 1):
            start(f"v{i}")
        for name in validators_names():
            procs[name].wait("started")

        validators = validators_names()
        victim = "v3"
        per_round = max(1, blocks_wanted // (2 * restarts + 1))
        for round_number in range(restarts):
            mark = max(procs[v].height() for v in validators) + per_round
            wait_until(f"the validators reach height {mark}",
                       lambda: min(procs[v].height() for v in validators) >= mark, 40)
            # SIGKILL mid-run: no chance to flush anything but what the page cache holds.
            procs[victim].kill()
            procs[victim].stop()
            others = [v for v in validators if v != victim]
            # Each height the victim would lead now waits for a view change.
            mark = max(procs[v].height() for v in others) + 20
            wait_until(f"the others reach height {mark} without {victim}",
                       lambda: min(procs[v].height() for v in others) >= mark, 40)
            start(victim)
            procs[victim].wait("started")
            target = max(procs[v].height() for v in others)
            wait_until(f"{victim} catches up to {target}", lambda: procs[victim].height() >= target, 30)
            caught = procs[victim].wait("catchup", timeout=10)
            assert caught["applied"] > 0, f"{victim} caught up by nothing: {caught}"

        mark = max(blocks_wanted, max(procs[v].height() for v in validators) + 10)
        wait_until(f"every validator and the follower reach height {mark}",
                   lambda: min(p.height() for p in procs.values()) >= mark, 60)
        # The restarted validator votes again.
        restarted_votes = [v for v in procs[victim].votes if v.get("own")]
        assert restarted_votes, f"{victim} cast no vote after its restart"

        for proc in procs.values():
            proc.stop()
        # js took part: it received the consensus topic's traffic (and forwarded it to the
        # follower, whose only peer it is).
        gossip = 0
        while not js.events.empty():
            gossip += js.events.get().get("event") == "gossip_message"
        assert gossip > 0, "the js peer received no consensus message"

        # Never two blocks signed by one validator at one height and view.
        signed = {}
        for proc in procs.values():
            for vote in proc.votes:
                key = (vote["validator"], vote["height"], vote["view"])
                signed.setdefault(key, set()).add(vote["hash"])
        doubles = {k: v for k, v in signed.items() if len(v) > 1}
        assert not doubles, f"double votes: {doubles}"
        assert signed, "no votes seen"

        # Every store read from outside: the same block at every height each holds.
        stores = {name: ldb_blocks(os.path.join(work, name, "data", "blocks")) for name in procs}
        reference = stores["v1"]
        for name, blocks in stores.items():
            assert len(blocks) >= blocks_wanted, f"{name} stored {len(blocks)} blocks"
            heights = sorted(blocks)
            assert heights == list(range(1, heights[-1] + 1)), f"{name} has gaps"
            for height, value in blocks.items():
                if height in reference:
                    assert value == reference[height], f"{name} differs from v1 at height {height}"
        print(f"OK: {min(len(b) for b in stores.values())} blocks in every store, {gossip} "
              f"messages at the js peer, "
              f"{len(signed)} signed (validator, height, view), {restarts} restart(s), "
              f"{time.monotonic() - STARTED:.1f} s")
    finally:
        for proc in procs.values():
            try:
                proc.stop()
            except Exception:
                pass
        if js is not None:
            try:
                js.send(cmd="stop")
                js.proc.wait(timeout=5)
            except Exception:
                js.proc.kill()
        if os.environ.get("KEEP_WORK") != "1":
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("work kept in", work)


if __name__ == "__main__":
    main()
