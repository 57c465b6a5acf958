"""The soak's other clients, all in the main process: WebSocket connections that break the
protocol, snapshot blobs stored and fetched over the HTTP API, QUIC clients, WebRTC offers,
and the health probe."""

import asyncio
import json
import os
import re
import socket
import time
import urllib.parse

import aiohttp
import yarl

import wsraw
from tracker import Counters, Findings

MAX_MESSAGE = 16 * 1024 * 1024  # the WebSocket endpoint's largest message
MAX_BODY = 2 * 1024 * 1024  # the HTTP API's and the signalling server's largest body


class Context:
    """What every actor of the main process shares."""

    def __init__(self, rng, host):
        self.rng = rng
        self.host = host
        self.findings = Findings()
        self.faults = Counters()
        self.stats = Counters()
        self.stop = asyncio.Event()


# ---- WebSocket connections that break the rules ---------------------------------------------

def _probe_text(tag):
    return json.dumps({"action": "PING", "args": tag})


async def _answers_probe(client, tag, timeout=10):
    """Whether a PING on the connection is still answered with its PONG."""
    await client.send_text(_probe_text(tag))
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while loop.time() < deadline:
        try:
            message = await client.read_message(deadline - loop.time())
        except asyncio.TimeoutError:
            return False
        if message is None:
            return False
        opcode, payload = message
        if opcode == wsraw.TEXT:
            text = json.loads(payload)
            if text.get("action") == "PONG" and text.get("args") == tag:
                return True
    return False


def _protocol_breaks():
    """Frames a client must never send: the node fails the connection."""
    F = wsraw.frame
    return {
        "unmasked frame": F(wsraw.TEXT, "{}", mask=False),
        "reserved bits set": F(wsraw.TEXT, "{}", rsv=4),
        "unknown opcode": F(3, "x"),
        "control frame over 125 bytes": F(wsraw.PING, b"p" * 126),
        "fragmented control frame": F(wsraw.PING, b"p", fin=False),
        "continuation without a start": F(wsraw.CONTINUATION, "x"),
        "text that is not UTF-8": F(wsraw.TEXT, b"\xff\xfe\xfd"),
        "close code 1005 on the wire": F(wsraw.CLOSE, b"\x03\xed"),
        "new message inside a fragmented one": F(wsraw.TEXT, "[1", fin=False) + F(wsraw.TEXT, "]"),
        "frame length over 2^63": F(wsraw.TEXT, b"", length=2**63 + 5),
        "message over the size limit (one frame)": F(wsraw.TEXT, b"", length=MAX_MESSAGE + 1)[:14],
    }


async def _after_handshake(ctx, kind, data):
    client = await wsraw.RawClient.open(ctx.host, 7081)
    try:
        client.send(data)
        await client.drain()
        if not await client.closed_by_peer(10):
            ctx.findings.add("node kept a connection that broke the protocol", kind)
    finally:
        client.abort()


async def _oversized_fragments(ctx):
    """A message over the size limit in 1 MiB fragments: the node ends the connection before
    taking all of it."""
    client = await wsraw.RawClient.open(ctx.host, 7081)
    piece = b"a" * (1 << 20)
    try:
        try:
            client.send(wsraw.frame(wsraw.TEXT, b"[\"" + piece[2:], fin=False))
            for _ in range(MAX_MESSAGE // len(piece) + 1):
                client.send(wsraw.frame(wsraw.CONTINUATION, piece, fin=False))
                await client.drain()
        except (ConnectionError, OSError):
            return
        if not await client.closed_by_peer(10):
            ctx.findings.add("node kept a connection that broke the protocol",
                             "message over the size limit (fragments)")
    finally:
        client.abort()


async def _still_serving(ctx, kind, data, index):
    """Texts the node must take without ending the connection; a PING then still answers."""
    client = await wsraw.RawClient.open(ctx.host, 7081)
    try:
        client.send(data)
        await client.drain()
        tag = f"alive-{index}"
        if not await _answers_probe(client, tag):
            ctx.findings.add("connection stopped answering after an odd text", kind)
    finally:
        client.abort()


def _every_shape(rng):
    # The first object with "action" makes the connection a Pellart one; none of these names
    # an island, so they touch none.
    shapes = [{"action": None}, [1, 2], "text", 5, None, {"x": 1}, {"type": "join_session"},
              {"action": "SEND", "args": [1, 2]}, {"action": "SNAP", "args": {"time": 5}},
              {"action": "TICKS", "args": {"tick": 0}}, {"action": 7}]
    rng.shuffle(shapes)
    return b"".join(wsraw.frame(wsraw.TEXT, json.dumps(s)) for s in [{"action": 5}] + shapes)


# Texts the node takes without ending the connection; each built when it is used.
ODD_TEXTS = {
    "text that is not JSON": lambda rng: wsraw.frame(wsraw.TEXT, "not json {"),
    "JSON nested 100000 deep": lambda rng: wsraw.frame(wsraw.TEXT, "[" * 100_000 + "]" * 100_000),
    "binary frame": lambda rng: wsraw.frame(wsraw.BINARY, os.urandom(64)),
    "JSON of every shape": _every_shape,
    "message in fragments around a ping": lambda rng: (
        wsraw.frame(wsraw.TEXT, '{"action":"PI', fin=False) + wsraw.frame(wsraw.PING, b"mid")
        + wsraw.frame(wsraw.CONTINUATION, 'NG","args":1}')),
    "message of 4 MiB": lambda rng: wsraw.frame(
        wsraw.TEXT, json.dumps({"action": "PING", "args": "x" * (4 << 20)})),
    "escaped control characters and surrogates": lambda rng: wsraw.frame(
        wsraw.TEXT, '{"action":"PING","args":"\\u0000\\ud83d\\ude00\\u001b"}'),
}


async def _handshake_break(ctx, kind):
    client = await wsraw.RawClient.connect(ctx.host, 7081)
    try:
        if kind == "garbage instead of a handshake":
            client.send(os.urandom(300) + b"\r\n\r\n")
        elif kind == "plain HTTP request":
            client.send(f"GET /ws HTTP/1.1\r\nHost: {ctx.host}\r\n\r\n".encode())
        elif kind == "handshake with a bad key version":
            client.send(wsraw.handshake_request(ctx.host, 7081).replace(b"Version: 13", b"Version: 99"))
        await client.drain()
        if not await client.closed_by_peer(10):
            ctx.findings.add("node kept a connection whose handshake failed", kind)
    finally:
        client.abort()


async def _stalled(ctx, kind, hold):
    """Half a handshake or half a frame, then nothing for `hold` seconds, then gone."""
    if kind == "half a frame, then a reset":
        client = await wsraw.RawClient.open(ctx.host, 7081)
        client.send(wsraw.frame(wsraw.TEXT, "x" * 1000)[:500])
    else:
        client = await wsraw.RawClient.connect(ctx.host, 7081)
        client.send(wsraw.handshake_request(ctx.host, 7081)[:40])
    await client.drain()
    closed = await client.closed_by_peer(hold)
    client.abort()
    return closed


async def misbehaving_clients(ctx, deadline):
    """Connections that break the rules, one kind after another, until the load ends."""
    index = 0
    long_stall = None
    while not ctx.stop.is_set():
        index += 1
        roll = ctx.rng.random()
        try:
            if roll < 0.40:
                kind, data = ctx.rng.choice(list(_protocol_breaks().items()))
                await _after_handshake(ctx, kind, data)
            elif roll < 0.70:
                kind, build = ctx.rng.choice(list(ODD_TEXTS.items()))
                await _still_serving(ctx, kind, build(ctx.rng), index)
            elif roll < 0.75:
                kind = "message over the size limit (fragments)"
                await _oversized_fragments(ctx)
            elif roll < 0.88:
                kind = ctx.rng.choice(["garbage instead of a handshake", "plain HTTP request",
                                       "handshake with a bad key version"])
                await _handshake_break(ctx, kind)
            else:
                kind = ctx.rng.choice(["half a handshake, then a reset", "half a frame, then a reset"])
                await _stalled(ctx, kind, ctx.rng.uniform(0.5, 3))
            ctx.faults[kind] += 1
        except (ConnectionError, OSError, asyncio.TimeoutError, asyncio.IncompleteReadError) as error:
            ctx.findings.add("misbehaving client could not reach the node", f"{type(error).__name__}: {error}")
        # Once per run, a handshake left half done for longer than the node waits for one.
        if long_stall is None and time.monotonic() + 30 < deadline:
            long_stall = asyncio.create_task(_stalled(ctx, "handshake never finished", 28))
        await asyncio.sleep(ctx.rng.uniform(0.02, 0.2))
    if long_stall is not None:
        ctx.faults["handshake never finished"] += 1
        if not await long_stall:
            ctx.findings.add("node kept a handshake that never finished")


# ---- snapshot blobs -------------------------------------------------------------------------

def file_name(key):
    """The file a key's blob goes to (the store's mapping), to keep the keys' files apart."""
    name, i = [], 0
    while i < len(key):
        if key.startswith("..", i):
            name.append("_")
            i += 2
            continue
        name.append("_" if key[i] == "/" or ord(key[i]) < 0x20 else key[i])
        i += 1
    return "".join(name)


def snapshot_keys(count):
    shapes = [lambda i: f"k{i}", lambda i: f"room/{i}/state", lambda i: f"snap ü {i}",
              lambda i: f"dots..{i}", lambda i: f"ctl\x01{i}", lambda i: f"odd %?#+{i}",
              lambda i: f"long-{i}-" + "x" * 200, lambda i: f"../up/{i}"]
    keys, files = [], set()
    for i in range(count):
        key = shapes[i % len(shapes)](i)
        if file_name(key) not in files:
            files.add(file_name(key))
            keys.append(key)
    # A name longer than any file name: its writes fail, its blob lives in memory only.
    keys.append("too-long-" + "y" * 300)
    return keys


def snapshot_url(base, key):
    return yarl.URL(base + "/snapshots/" + urllib.parse.quote(key, safe=""), encoded=True)


class SnapshotBook:
    """What each key must read back: in memory (`mem`) and from its file after a restart
    (`disk`), each the set of blobs it may be, None standing for none. A put that got no
    answer may or may not have happened: its blob joins the sets."""

    def __init__(self, keys):
        self.keys = keys
        self.mem = {k: {None} for k in keys}
        self.disk = {k: {None} for k in keys}
        self.locks = {k: asyncio.Lock() for k in keys}
        self.stored = 0  # puts answered 200

    def restarted(self):
        self.mem = {k: set(v) for k, v in self.disk.items()}

    def retained_bytes(self):
        return sum(max(len(b) for b in v if b is not None) for v in self.mem.values()
                   if any(b is not None for b in v))


async def _put(ctx, session, base, book, key, blob):
    try:
        async with session.put(snapshot_url(base, key), data=blob,
                               timeout=aiohttp.ClientTimeout(total=30)) as answer:
            text = await answer.read()
            status = answer.status
    except (aiohttp.ClientError, asyncio.TimeoutError, OSError):
        book.mem[key].add(blob)
        book.disk[key].add(blob)
        return None
    if status == 200:
        book.mem[key] = {blob}
        book.disk[key] = {blob}
        book.stored += 1
        if text.decode("utf-8", "replace") != key:
            ctx.findings.add("snapshot PUT answered with another key", f"{key!r}: {text[:80]!r}")
    elif status == 500:
        book.mem[key] = {blob}
    elif status == 413:
        if len(blob) <= MAX_BODY:
            ctx.findings.add("snapshot PUT within the limit refused as too large", len(blob))
    else:
        ctx.findings.add("snapshot PUT answered oddly", f"{key!r} {len(blob)} bytes: {status}")
    if len(blob) > MAX_BODY and status != 413:
        ctx.findings.add("snapshot PUT over the limit not refused", f"{status}")
    return status


async def _get_matches(ctx, session, base, book, key, when):
    try:
        async with session.get(snapshot_url(base, key), timeout=aiohttp.ClientTimeout(total=30)) as answer:
            body = await answer.read()
            status = answer.status
    except (aiohttp.ClientError, asyncio.TimeoutError, OSError) as error:
        ctx.findings.add(f"snapshot GET failed ({when})", f"{key!r}: {error!r}")
        return False
    got = body if status == 200 else None
    if status not in (200, 404):
        ctx.findings.add(f"snapshot GET answered oddly ({when})", f"{key!r}: {status}")
        return False
    if got not in book.mem[key]:
        ctx.findings.add(f"snapshot read back differs ({when})",
                         f"{key!r}: got {'none' if got is None else len(got)} bytes")
        return False
    book.mem[key] = {got}
    return True


def blob_size(rng):
    roll = rng.random()
    if roll < 0.6:
        return rng.randint(0, 2048)
    if roll < 0.9:
        return rng.randint(2048, 64 << 10)
    if roll < 0.98:
        return rng.randint(64 << 10, 512 << 10)
    if roll < 0.995:
        return MAX_BODY
    return MAX_BODY + rng.randint(1, 200_000)


async def _odd_snapshot_request(ctx, session, base):
    kind, method, path, want = ctx.rng.choice([
        ("snapshot key that names no file", "PUT", "/snapshots/%2E", 400),
        ("snapshot key that is not UTF-8", "PUT", "/snapshots/bad%FFkey", 400),
        ("snapshot key that is not UTF-8", "GET", "/snapshots/bad%C0key", 400),
        ("snapshot never stored", "GET", "/snapshots/never-stored-key", 404),
    ])
    async with session.request(method, yarl.URL(base + path, encoded=True), data=b"x",
                               timeout=aiohttp.ClientTimeout(total=30)) as answer:
        await answer.read()
        if answer.status != want:
            ctx.findings.add("odd snapshot request answered oddly", f"{kind}: {answer.status}")
    ctx.faults[kind] += 1


async def snapshot_traffic(ctx, base, book, lanes=4):
    """PUTs and GETs of random keys, one request at a time per key."""
    async with aiohttp.ClientSession() as session:
        async def lane():
            while not ctx.stop.is_set():
                key = ctx.rng.choice(book.keys)
                roll = ctx.rng.random()
                try:
                    if roll < 0.03:
                        await _odd_snapshot_request(ctx, session, base)
                        continue
                    async with book.locks[key]:
                        if roll < 0.6:
                            status = await _put(ctx, session, base, book, key,
                                                os.urandom(blob_size(ctx.rng)))
                            ctx.stats["snapshot PUTs"] += 1
                            if status is None:
                                ctx.findings.add("snapshot PUT not answered", repr(key))
                        else:
                            await _get_matches(ctx, session, base, book, key, "while serving")
                            ctx.stats["snapshot GETs"] += 1
                except (aiohttp.ClientError, asyncio.TimeoutError, OSError) as error:
                    ctx.findings.add("snapshot request failed", repr(error))
                await asyncio.sleep(ctx.rng.uniform(0, 0.05))

        await asyncio.gather(*(lane() for _ in range(lanes)))


async def read_back(ctx, base, book, when):
    """Every key read back once; the number that matched."""
    async with aiohttp.ClientSession() as session:
        matched = 0
        for key in book.keys:
            matched += await _get_matches(ctx, session, base, book, key, when)
        return matched


async def puts_until_killed(ctx, base, book, kill):
    """PUTs on every lane while `kill()` ends the node in their midst."""
    async with aiohttp.ClientSession() as session:
        async def lane():
            while True:
                key = ctx.rng.choice(book.keys)
                async with book.locks[key]:
                    status = await _put(ctx, session, base, book, key, os.urandom(ctx.rng.randint(0, 256 << 10)))
                if status is None:
                    return

        lanes = [asyncio.create_task(lane()) for _ in range(6)]
        await asyncio.sleep(0.5)
        kill()
        await asyncio.gather(*lanes)


# ---- QUIC ------------------------------------------------------------------------------------

QUIC_LINE = re.compile(r"quic (.*)")


async def quic_clients(ctx, quic_client, stop_at, state):
    """Runs of the QUIC client program (handshake and vanish, and the rest of its kinds), and
    datagrams that are no QUIC at all, until `stop_at`."""
    garbage = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    garbage.setblocking(False)
    try:
        while not ctx.stop.is_set() and time.monotonic() < stop_at:
            process = await asyncio.create_subprocess_exec(
                quic_client, ctx.host, "7083", "6", stdout=asyncio.subprocess.PIPE,
                stderr=asyncio.subprocess.PIPE)
            out, err = await process.communicate()
            state["last_vanish"] = time.monotonic()
            match = QUIC_LINE.search(out.decode())
            if process.returncode != 0 or not match:
                ctx.findings.add("QUIC client failed", err.decode()[:200])
            else:
                counts = {k: int(v) for k, v in (p.split("=") for p in match.group(1).split())}
                for name in ("attempts", "handshakes", "streams", "stream_ended", "vanished", "closed",
                             "refused", "abandoned"):
                    ctx.stats[f"QUIC {name}"] += counts[name]
                ctx.faults["QUIC client gone without a close"] += counts["vanished"]
                ctx.faults["QUIC client gone in mid-handshake"] += counts["abandoned"]
                ctx.faults["QUIC client offering no h3"] += counts["refused"]
                if counts["failed"]:
                    ctx.findings.add("QUIC handshake failed", f"{counts['failed']} of {counts['attempts']}")
                if counts["streams"] != counts["stream_ended"]:
                    ctx.findings.add("QUIC stream not ended by the node",
                                     f"{counts['streams'] - counts['stream_ended']}")
            for _ in range(20):
                size = ctx.rng.choice([1, 20, 1199, 1200, 1350])
                head = ctx.rng.choice([b"\xc0" + os.urandom(4), b"\x40", b""])
                try:
                    garbage.sendto((head + os.urandom(size))[:max(size, 1)], (ctx.host, 7083))
                except OSError:
                    pass
            ctx.faults["QUIC datagram that is no QUIC"] += 20
            await asyncio.sleep(ctx.rng.uniform(0.1, 0.5))
    finally:
        garbage.close()


# ---- WebRTC signalling ------------------------------------------------------------------------

async def _offer(ctx, session, url, index, full):
    from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

    peer = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    try:
        channel = peer.createDataChannel(f"soak-{index}")
        opened = asyncio.Event()
        channel.on("open", opened.set)
        await peer.setLocalDescription(await peer.createOffer())
        body = {"type": "offer", "session_id": f"s{index}", "client_id": f"soak-{index}",
                "sdp": peer.localDescription.sdp}
        async with session.post(url, json=body, timeout=aiohttp.ClientTimeout(total=20)) as answer:
            text = await answer.text()
            if answer.status != 200:
                ctx.findings.add("offer not answered with 200", f"{answer.status}: {text[:100]}")
                return
        reply = json.loads(text)
        if reply.get("success") is not True or not isinstance(reply.get("sdp"), str):
            ctx.findings.add("offer refused", text[:200])
            return
        ctx.stats["offers answered"] += 1
        if full:
            await peer.setRemoteDescription(RTCSessionDescription(reply["sdp"], "answer"))
            try:
                await asyncio.wait_for(opened.wait(), 15)
                ctx.stats["data channels opened"] += 1
            except asyncio.TimeoutError:
                ctx.findings.add("data channel did not open", peer.iceConnectionState)
    finally:
        await peer.close()


def _odd_signals():
    offer = {"type": "offer", "session_id": "s", "client_id": "c", "sdp": "v=0"}
    return [
        ("signal body that is not JSON", b"{not json", "application/json", "POST", "/signal", 400),
        ("signal body without JSON type", json.dumps(offer).encode(), "text/plain", "POST", "/signal", 415),
        ("signal body over 2 MiB", b" " * (MAX_BODY + 1), "application/json", "POST", "/signal", 413),
        ("signal record of four values", b'["offer","s","c","v=0"]', "application/json", "POST", "/signal", 422),
        ("signal record missing fields", b"{}", "application/json", "POST", "/signal", 422),
        ("signal that is no offer", json.dumps(dict(offer, type="answer")).encode(), "application/json",
         "POST", "/signal", 200),
        ("signal with SDP that is no SDP", json.dumps(dict(offer, sdp="hello\x00")).encode(),
         "application/json", "POST", "/signal", 200),
        ("signal with an empty SDP", json.dumps(dict(offer, sdp="")).encode(), "application/json",
         "POST", "/signal", 200),
        ("signal with a GET", b"", None, "GET", "/signal", 405),
        ("signal to another path", b"{}", "application/json", "POST", "/signals", 404),
        ("signal nested 100000 deep", b"[" * 100_000 + b"]" * 100_000, "application/json", "POST",
         "/signal", 422),
    ]


async def signalling(ctx, base):
    url = base + "/signal"
    index = 0
    async with aiohttp.ClientSession() as session:
        while not ctx.stop.is_set():
            index += 1
            roll = ctx.rng.random()
            try:
                if roll < 0.65:
                    await _offer(ctx, session, url, index, full=roll < 0.08)
                    ctx.stats["offers sent"] += 1
                else:
                    kind, body, content_type, method, path, want = ctx.rng.choice(_odd_signals())
                    headers = {"Content-Type": content_type} if content_type else {}
                    async with session.request(method, base + path, data=body, headers=headers,
                                               timeout=aiohttp.ClientTimeout(total=20)) as answer:
                        text = await answer.text()
                        if answer.status != want:
                            ctx.findings.add("odd signal answered oddly", f"{kind}: {answer.status} {text[:100]}")
                        elif want == 200 and json.loads(text).get("success") is not False:
                            ctx.findings.add("odd signal answered as a success", f"{kind}: {text[:100]}")
                    ctx.faults[kind] += 1
            except (aiohttp.ClientError, asyncio.TimeoutError, OSError) as error:
                ctx.findings.add("signalling request failed", repr(error))
            await asyncio.sleep(ctx.rng.uniform(0.1, 0.4))


# ---- health -----------------------------------------------------------------------------------

async def health(session, base, timeout=5):
    """(answered "ok", seconds taken)."""
    started = time.monotonic()
    try:
        async with session.get(base + "/health", timeout=aiohttp.ClientTimeout(total=timeout)) as answer:
            body = await answer.json(content_type=None)
            return answer.status == 200 and body.get("status") == "ok", time.monotonic() - started
    except (aiohttp.ClientError, asyncio.TimeoutError, OSError, ValueError):
        return False, time.monotonic() - started


async def health_probe(ctx, base, state):
    async with aiohttp.ClientSession() as session:
        while not ctx.stop.is_set():
            ok, took = await health(session, base)
            state["slowest"] = max(state.get("slowest", 0.0), took)
            state["probes"] = state.get("probes", 0) + 1
            if not ok:
                ctx.findings.add("/health not answered while serving", f"after {took:.1f} s")
            await asyncio.sleep(1)
