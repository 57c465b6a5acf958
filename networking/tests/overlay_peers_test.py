#!/usr/bin/python3
"""Three overlay nodes: two p2p-test-node processes (ours) and a js-libp2p peer with gossipsub,
the DHT and the sync protocol framed like ours. Gossip, DHT records and sync requests go
every way; a restarted node keeps its peer id.

Usage: overlay_peers_test.py <networking build dir>. Exits 77 without Node 20 and the js peer's
packages."""
import json
import os
import queue
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
JSPEER = os.path.join(HERE, "jspeer")
TOPIC = "validator-network/1.0.0"
DEADLINE = 20


def skip(reason):
    print("SKIP:", reason)
    sys.exit(77)


def node_major():
    try:
        out = subprocess.run(["node", "--version"], capture_output=True, text=True, timeout=10).stdout
        return int(out.strip().lstrip("v").split(".")[0])
    except (OSError, ValueError, subprocess.TimeoutExpired):
        return 0


class Process:
    """A JSON-lines child: commands to its stdin, events from its stdout."""

    def __init__(self, name, argv, cwd):
        self.name = name
        self.proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.events = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.strip()
            if line.startswith("{"):
                try:
                    self.events.put(json.loads(line))
                except json.JSONDecodeError:
                    pass

    def send(self, **command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()

    def wait(self, match, timeout=DEADLINE):
        """The first event (seen before or arriving) that satisfies `match`."""
        for event in self.seen:
            if match(event):
                self.seen.remove(event)
                return event
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                event = self.events.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                break
            if match(event):
                return event
            self.seen.append(event)
        raise AssertionError(f"{self.name}: no matching event; saw {[e.get('event') for e in self.seen][-20:]}")

    def drain(self):
        while True:
            try:
                self.seen.append(self.events.get_nowait())
            except queue.Empty:
                return

    def stop(self):
        try:
            self.send(cmd="stop")
            self.proc.wait(timeout=10)
        except (OSError, subprocess.TimeoutExpired, ValueError):
            self.proc.kill()
            self.proc.wait()


def event(name, **fields):
    return lambda e: e.get("event") == name and all(e.get(k) == v for k, v in fields.items())


def framed(body):
    out = bytearray()
    n = len(body)
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out) + body


def unframed(data):
    n, shift, i = 0, 0, 0
    while True:
        b = data[i]
        n |= (b & 0x7F) << shift
        shift += 7
        i += 1
        if not b & 0x80:
            return data[i:i + n]


def main():
    build = os.path.abspath(sys.argv[1])
    program = os.path.join(build, "p2p-test-node")
    if node_major() < 20:
        skip("Node 20 or later is needed for the js-libp2p peer")
    if not os.path.isdir(os.path.join(JSPEER, "node_modules")):
        skip("the js peer's packages are not installed (scripts/install-deps runs npm ci)")

    work = tempfile.mkdtemp(prefix="overlay-peers-")
    dirs = {n: os.path.join(work, n) for n in ("a", "b")}
    for d in dirs.values():
        os.mkdir(d)
    started = time.monotonic()
    procs = []
    try:
        a = Process("a", [program, "/ip4/127.0.0.2/tcp/4011"], dirs["a"])
        procs.append(a)
        a_start = a.wait(event("started"))
        a_id, a_addr = a_start["peer_id"], a_start["addrs"][0]

        js = Process("js", ["node", "--import", "./polyfill.mjs", "peer.mjs"], JSPEER)
        procs.append(js)
        js.send(cmd="start", listen="/ip4/127.0.0.4/tcp/4013", dht=True)
        js_start = js.wait(event("started"))
        js_id = js_start["peer_id"]
        js_addr = js_start["addrs"][0] + ("" if "/p2p/" in js_start["addrs"][0] else "/p2p/" + js_id)
        js.send(cmd="subscribe", topic=TOPIC)
        js.wait(event("subscribed"))

        b = Process("b", [program, "/ip4/127.0.0.3/tcp/4012", a_addr, js_addr], dirs["b"])
        procs.append(b)
        b_id = b.wait(event("started"))["peer_id"]
        a.send(cmd="dial", addr=js_addr)
        for node, others in ((a, (b_id, js_id)), (b, (a_id, js_id))):
            for other in others:
                node.wait(event("peer_connected", peer=other))
        for other in (a_id, b_id):
            js.wait(event("gossip_subscribed", peer_id=other, topic=TOPIC))

        # Gossip: each node's message reaches the other two.
        payloads = {"a": b"from a", "b": b"from b", "js": b"from js"}
        receivers = {"a": (b, js), "b": (a, js), "js": (a, b)}
        repair_announcements = 0

        def got_message(proc, data):
            def match(e):
                if proc is js:
                    return e.get("event") == "gossip_message" and bytes.fromhex(e.get("data", "")) == data
                return e.get("event") == "message" and bytes.fromhex(e.get("data", "")) == data
            return match

        for sender, data in payloads.items():
            pending = list(receivers[sender])
            end = time.monotonic() + DEADLINE
            while pending and time.monotonic() < end:
                if sender == "js":
                    js.send(cmd="publish", topic=TOPIC, data=data.hex())
                else:
                    (a if sender == "a" else b).send(cmd="broadcast", data=data.hex())
                for proc in list(pending):
                    try:
                        proc.wait(got_message(proc, data), timeout=1)
                        pending.remove(proc)
                    except AssertionError:
                        pass
            assert not pending, f"the message of {sender} did not reach {[p.name for p in pending]}"
        for proc in (a, b, js):
            proc.drain()
            repair_announcements += sum(
                1 for e in proc.seen if e.get("event") in ("message", "gossip_message")
                and bytes.fromhex(e.get("data", "")).startswith(b"mesh_repair:"))
        # Where a message names its author, it is the node that published it.
        for e in a.seen + b.seen:
            if e.get("event") == "message" and bytes.fromhex(e["data"]) in payloads.values():
                author = {b"from a": a_id, b"from b": b_id, b"from js": js_id}[bytes.fromhex(e["data"])]
                assert e["source"] == author, e

        # DHT: ours -> js, js -> ours, and a missing key.
        def dht_get_ours(node, key):
            end = time.monotonic() + DEADLINE
            while time.monotonic() < end:
                node.send(cmd="get", key=key)
                result = node.wait(event("dht", key=key))
                if result["found"]:
                    return result
                time.sleep(0.2)
            return result

        a.send(cmd="put", key="/test/from-a", value="0a0b")
        end = time.monotonic() + DEADLINE
        found = None
        while time.monotonic() < end:
            js.send(cmd="dht_get", key="/test/from-a")
            reply = js.wait(lambda e: e.get("event") in ("dht_value", "dht_error"))
            if reply.get("event") == "dht_value" and reply.get("found"):
                found = reply
                break
            time.sleep(0.2)
        assert found and found["value"] == "0a0b", found
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            js.send(cmd="dht_put", key="/test/from-js", value="0c0d")
            if js.wait(lambda e: e.get("event") in ("dht_put", "dht_error")).get("event") == "dht_put":
                break
            time.sleep(0.2)
        result = dht_get_ours(b, "/test/from-js")
        assert result["found"] and result["value"] == "0c0d", result
        a.send(cmd="get", key="/test/missing")
        assert a.wait(event("dht", key="/test/missing"))["found"] is False

        # Sync, ours <-> ours: a status request and its answer.
        b.send(cmd="status", peer=a_id)
        request = a.wait(event("sync_request", peer=b_id))
        assert request["debug"] == "GetStatus", request
        a.send(cmd="respond", request=request["request"], height=7)
        status = b.wait(event("status_response", peer=a_id))
        assert status["height"] == 7 and status["peer_id"] == a_id, status

        # js -> ours: GetStatus framed like ours, answered with SendSyncResponse.
        js.send(cmd="raw", addr=a_addr, protocol="/brenvoskel/sync/1.0.0", data=framed(struct.pack("<I", 0)).hex())
        request = a.wait(event("sync_request", peer=js_id))
        a.send(cmd="respond", request=request["request"], height=9)
        reply = js.wait(event("raw_reply"))
        body = unframed(bytes.fromhex(reply["data"]))
        index, height = struct.unpack_from("<IQ", body)
        assert (index, height) == (1, 9), (index, height)

        # ours -> js: RequestBlocks(js, 1, 1000) goes out as 1..50; js answers with a BlockRange
        # our codec encoded, and every block's hash checks out.
        b.send(cmd="encode_blocks", **{"from": 1, "count": 3})
        encoded = b.wait(event("encoded"))["data"]
        js.send(cmd="sync_answer", data=encoded)
        js.wait(event("sync_answer_set"))
        a.send(cmd="blocks", peer=js_id, **{"from": 1, "to": 1000})
        asked = js.wait(event("sync_request", peer_id=a_id))
        assert bytes.fromhex(asked["data"]) == struct.pack("<IQQ", 2, 1, 50), asked
        blocks = a.wait(event("block_range_response", peer=js_id))
        assert blocks["count"] == 3 and blocks["hashes_match"] is True, blocks

        # js asks ours for blocks; the answer decodes to the blocks asked for.
        js.send(cmd="raw", addr=a_addr, protocol="/brenvoskel/sync/1.0.0",
                data=framed(struct.pack("<IQQ", 2, 5, 6)).hex())
        request = a.wait(event("sync_request", peer=js_id))
        assert request["debug"] == "GetBlockRange(BlockRangeRequest { from_height: 5, to_height: 6 })", request
        a.send(cmd="respond", request=request["request"], **{"from": 5, "count": 2})
        body = unframed(bytes.fromhex(js.wait(event("raw_reply"))["data"]))
        index, first, last, count = struct.unpack_from("<IQQQ", body)
        assert (index, first, last, count) == (3, 5, 6, 2), (index, first, last, count)

        # A restarted node keeps its peer id.
        a.stop()
        procs.remove(a)
        again = Process("a", [program, "/ip4/127.0.0.2/tcp/4011"], dirs["a"])
        procs.append(again)
        assert again.wait(event("started"))["peer_id"] == a_id

        print(f"overlay peers: gossip, DHT and sync every way in {time.monotonic() - started:.1f} s "
              f"({repair_announcements} repair announcements seen apart)")
    finally:
        for proc in procs:
            proc.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
