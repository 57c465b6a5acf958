"""The soak's WebSocket clients, run in worker processes of their own so that several hundred
of them keep up with the node:

- churn workers: slots that each open one client after another; a client joins an island,
  sends, pings, snapshots, leaves (by a Close, abruptly, or after joining again), or speaks
  the native protocol, or joins a brand-new island to see it seeded from the validator, or
  sends every odd thing a Pellart message can hold;
- the islands worker: one observer per island, there from the island's first JOIN to the end,
  that sees every message the island relays; the senders of the heavy island (large messages)
  and of the cap island (more than 10000 logged messages); slow readers that stop reading,
  which the node closes once they are too far behind and which then join again; clients that
  never read at all, which the node must close; and at the end the check of every island's
  log against what its observer saw.

Each worker reports once, at the end, through a queue: findings, counters, and the sequence
numbers its clients skipped, which the soak matches against the observers.
"""

import asyncio
import collections
import json
import os
import random
import socket
import struct
import time
import zlib

import websockets

import wsraw
from tracker import Counters, Findings, Tracker, digest, random_payload, random_text, random_value

CHURN_ISLANDS = [f"isle-{i}" for i in range(10)]
CAP_ISLAND, HEAVY_ISLAND, HOSTILE_ISLAND = "cap", "heavy", "hostile"
ISLANDS = CHURN_ISLANDS + [CAP_ISLAND, HEAVY_ISLAND, HOSTILE_ISLAND]
NATIVE_SESSIONS = [f"native-{i}" for i in range(5)]

HEAVY_PAYLOAD = 32 * 1024
HEAVY_RATE = 150  # messages per second
CAP_FLOOD = 12_000  # more than the log holds
SLOW_READERS = 4
NEVER_READERS = 40
CLOSE_TOO_FAR_BEHIND = 1008


class Worker:
    """One process's share of the clients and its bookkeeping."""

    def __init__(self, config, name):
        self.name = name
        self.host, self.port = config["ws_host"], config["ws_port"]
        self.url = f"ws://{self.host}:{self.port}/ws"
        self.rng = random.Random(config["seed"] * 1_000_003 + zlib.crc32(name.encode()))
        self.findings = Findings()
        self.stats = Counters()
        self.faults = Counters()
        self.unstamped = Counters()  # island -> SENDs whose sequence number nobody is sent
        self.skipped = collections.defaultdict(list)  # island -> seqs a client skipped
        self.active = 0
        self.peak = 0
        self.serial = 0

    def next_label(self, kind):
        self.serial += 1
        return f"{self.name}-{kind}{self.serial}"

    def opened(self):
        self.stats["websocket clients"] += 1
        self.active += 1
        self.peak = max(self.peak, self.active)

    def closed(self):
        self.active -= 1

    def report(self, **extra):
        return dict(name=self.name, findings=self.findings.export(), stats=self.stats.export(),
                    faults=self.faults.export(), unstamped=self.unstamped.export(),
                    skipped=dict(self.skipped), peak=self.peak, **extra)


def set_reset_on_close(transport):
    sock = transport.get_extra_info("socket") if transport else None
    if sock is not None:
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass


class PellartClient:
    """A well-behaved Pellart client on the websockets library, its texts checked by a Tracker."""

    def __init__(self, worker, island, label, user=None, own_join_last=True):
        self.w = worker
        self.island = island
        self.label = label
        self.tracker = Tracker(island, worker.findings, label, user, own_join_last)
        self.ws = None
        self.reader = None
        self.progress = asyncio.Event()
        self.sent = 0

    async def open(self, ping_interval=None):
        self.ws = await websockets.connect(self.w.url, max_size=None, ping_interval=ping_interval,
                                           close_timeout=3, open_timeout=20, max_queue=None)
        self.w.opened()
        self.reader = asyncio.create_task(self._read())

    async def _read(self):
        try:
            async for text in self.ws:
                if isinstance(text, bytes):
                    self.tracker.fail("binary message from the node")
                else:
                    self.tracker.handle_text(text)
                self.progress.set()
        except websockets.ConnectionClosed:
            pass
        finally:
            self.w.closed()
            self.progress.set()

    @property
    def gone(self):
        return self.reader is None or self.reader.done()

    async def wait(self, condition, timeout):
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while not condition():
            left = deadline - loop.time()
            if self.gone or left <= 0:
                return condition()
            self.progress.clear()
            try:
                await asyncio.wait_for(self.progress.wait(), left)
            except asyncio.TimeoutError:
                pass
        return True

    async def send(self, message):
        await self.ws.send(message if isinstance(message, str) else json.dumps(message))
        self.w.stats["messages sent"] += 1

    async def join(self, args, timeout=20):
        syncs = self.tracker.syncs
        await self.send({"action": "JOIN", "args": {"name": self.island, **args}})
        answered = await self.wait(lambda: self.tracker.syncs > syncs, timeout)
        if not answered and not self.gone:
            self.tracker.fail("JOIN not answered with SYNC", f"within {timeout} s")
        return answered

    async def send_stamped(self, payload=None):
        payload = random_payload(self.w.rng) if payload is None else payload
        token = f"{self.label}:{self.sent}"
        self.sent += 1
        self.tracker.own.append((token, digest(payload)))
        await self.send({"action": "SEND", "args": [0.0, 0, token, *payload]})

    async def send_unstamped(self, args):
        """A SEND that takes a sequence number that nobody is sent."""
        self.w.unstamped[self.island] += 1
        await self.send({"action": "SEND", "args": args})

    async def ping(self, args, pulse=False):
        self.tracker.pongs.append(digest({} if pulse else args))
        message = {"action": "PULSE" if pulse else "PING"}
        if args is not None:
            message["args"] = args
        await self.send(message)

    async def snap(self, time_offset=1.0):
        t = self.tracker
        if t.last_seq is None:
            return
        await self.send({"action": "SNAP", "args": {
            "time": t.latest_time + time_offset, "seq": t.last_seq,
            "url": f"soak://{self.island}/{t.last_seq}", "hash": f"h{t.last_seq}"}})

    async def own_back(self, timeout):
        """Whether every own SEND has come back within `timeout`."""
        back = await self.wait(lambda: not self.tracker.own, timeout)
        if not back and not self.gone:
            self.tracker.fail("own SEND never came back", f"{len(self.tracker.own)} missing")
        return back

    async def close(self):
        try:
            await asyncio.wait_for(self.ws.close(), 5)
        except (asyncio.TimeoutError, OSError):
            pass
        await self.finish()

    def abort(self):
        set_reset_on_close(self.ws.transport)
        self.ws.transport.abort()

    async def finish(self):
        if self.reader is not None:
            try:
                await asyncio.wait_for(self.reader, 10)
            except asyncio.TimeoutError:
                self.tracker.fail("connection did not end")
                self.reader.cancel()
        self.w.skipped[self.island].extend(self.tracker.skipped)
        self.w.stats["texts received"] += self.tracker.recvs + self.tracker.ticks + self.tracker.syncs
        self.w.stats["RECVs received"] += self.tracker.recvs


# ---- churn ---------------------------------------------------------------------------------

def join_args(rng, user):
    args = {"tove": "t", "flags": {"soak": True}}
    if user is not None:
        args["user"] = user
    if rng.random() < 0.7:
        args["ticks"] = {"tps": rng.choice([2, 5, 10])}
    return args


async def random_action(c, rng):
    roll = rng.random()
    if roll < 0.84 or c.island == CAP_ISLAND and roll < 0.90:
        # The cap island's log is checked entry by entry: every SEND there is stamped.
        await c.send_stamped()
    elif roll < 0.87:
        await c.send_unstamped(rng.choice([[], [random_text(rng, 5)]]))
    elif roll < 0.90:
        await c.send_unstamped(rng.choice([{"not": "an array"}, "text", None, 7]))
        c.w.faults["SEND without an array"] += 1
    elif roll < 0.93:
        await c.ping(random_value(rng, 3) if rng.random() < 0.8 else None)
    elif roll < 0.95:
        await c.ping(random_value(rng, 2), pulse=True)
    elif roll < 0.97:
        if c.island != CAP_ISLAND:  # the cap island's log must keep everything
            await c.snap()
    elif roll < 0.98:
        await c.send({"action": "TICKS", "args": {"scale": rng.choice([0.5, 1, 1.0, 2])}})
    else:
        await c.send({"action": rng.choice(["LOG", "SAVE", "TUTTI", "NOPE", "ping"]),
                      "args": random_text(rng, 8)})


async def pellart_session(w, slot, stop):
    rng = w.rng
    island = rng.choice(CHURN_ISLANDS * 3 + [CAP_ISLAND])
    user = rng.choice([f"user-{slot}", {"slot": slot, "w": w.name}, None])
    c = PellartClient(w, island, w.next_label("c"), user)
    await c.open(ping_interval=rng.choice([None, None, 1.0]))
    try:
        if not await c.join(join_args(rng, user)):
            c.abort()
            await c.finish()
            return
        loop = asyncio.get_running_loop()
        end = loop.time() + min(20.0, rng.expovariate(1 / 6))
        while loop.time() < end and not stop.is_set() and not c.gone:
            await asyncio.sleep(min(2.0, rng.expovariate(1.0)))
            await random_action(c, rng)
        how = rng.random()
        if how < 0.1 and not c.gone:
            c.w.stats["second JOINs"] += 1
            await c.join(join_args(rng, user))
            how = 0.0
        if how < 0.55:
            await c.own_back(10)
            await c.close()
            w.stats["left with a Close"] += 1
        elif how < 0.9:
            c.abort()
            await c.finish()
            w.faults["WebSocket client gone abruptly"] += 1
        else:
            # Closes without waiting for anything it sent to come back.
            await c.close()
            w.stats["left with a Close"] += 1
    except (websockets.ConnectionClosed, OSError):
        await c.finish()
        raise


async def fresh_island_session(w, slot):
    """The first JOIN of a new island: the node asks the validator for the island's record."""
    key = f"fresh-{w.name}-{slot}-{w.serial}"
    c = PellartClient(w, key, w.next_label("f"), "founder")
    await c.open()
    answered = await c.join({"user": "founder", "tove": f"tove-{key}", "flags": {"k": key}}, 25)
    if answered:
        sync = c.tracker.sync
        if sync.get("tove") != f"tove-{key}" or sync.get("flags") != {"k": key}:
            c.tracker.fail("SYNC of a new island without its founder's tove and flags", str(sync)[:200])
        await c.send_stamped()
        await c.own_back(10)
    w.stats["new islands"] += 1
    await c.close()


async def native_session(w, slot, stop):
    """A native client: joins a session, patches paths only it writes, and sees each patch come
    back in a state_update."""
    rng = w.rng
    ws = await websockets.connect(w.url, max_size=None, ping_interval=None, close_timeout=3,
                                  open_timeout=20, max_queue=None)
    w.opened()
    label = w.next_label("n")
    session = rng.choice(NATIVE_SESSIONS)
    pending = {}  # (session, path) -> (digest of the value, when sent)
    joined = asyncio.Event()

    async def read():
        try:
            async for text in ws:
                message = json.loads(text)
                if message.get("type") != "state_update" or not isinstance(message.get("state"), dict) \
                        or not isinstance(message.get("sessionId"), str):
                    w.findings.add("native client got an odd text", f"{label}: {text[:120]}")
                    continue
                w.stats["state_updates received"] += 1
                if message["sessionId"] == session:
                    joined.set()
                state = message["state"]
                for (sid, path), (value, _) in list(pending.items()):
                    if sid == message["sessionId"] and path in state and digest(state[path]) == value:
                        del pending[(sid, path)]
        except websockets.ConnectionClosed:
            pass
        finally:
            w.closed()

    reader = asyncio.create_task(read())
    try:
        await ws.send(json.dumps({"type": "join_session", "sessionId": session}))
        try:
            await asyncio.wait_for(joined.wait(), 15)
        except asyncio.TimeoutError:
            w.findings.add("join_session not answered", label)
        loop = asyncio.get_running_loop()
        end = loop.time() + min(15.0, rng.expovariate(1 / 5))
        while loop.time() < end and not stop.is_set() and not reader.done():
            await asyncio.sleep(rng.uniform(0.3, 1.5))
            path = f"{w.name}-{slot}/p{rng.randint(0, 4)}"
            value = random_value(rng, 3)
            pending[(session, path)] = (digest(value), loop.time())
            await ws.send(json.dumps({"type": "state_patch", "sessionId": session, "path": path,
                                      "value": value}))
            w.stats["messages sent"] += 1
        deadline = loop.time() + 10
        while pending and loop.time() < deadline and not reader.done():
            await asyncio.sleep(0.1)
        if pending and not reader.done():
            w.findings.add("state_patch never came back in a state_update", f"{label}: {len(pending)}")
        w.stats["native clients"] += 1
    finally:
        await ws.close()
        await reader


HOSTILE_ACTIONS = ["SEND", "SEND", "SEND", "SNAP", "TICKS", "JOIN", "PING", "LOG", "SAVE", "TUTTI",
                   "UNKNOWN", 5, None, ["JOIN"]]


def hostile_text(rng, c):
    """One odd Pellart message as text, and whether it is a SEND that takes a sequence number
    nobody is sent."""
    action = rng.choice(HOSTILE_ACTIONS)
    if action == "SEND":
        args = random_value(rng, rng.randint(0, 6))
        if rng.random() < 0.3:
            args = [random_value(rng, 2) for _ in range(rng.randint(0, 300))]
        hidden = not (isinstance(args, list) and len(args) >= 2)
        return json.dumps({"action": "SEND", "args": args}), hidden, None
    if action == "SNAP":
        args = {"time": rng.choice([rng.uniform(-10, 1e8), -1, 0, "12", None]),
                "seq": rng.choice([rng.randint(0, 2**32 - 1), -5, 5.0, 2**32 + 1, 2**64 - 1, "x"]),
                "url": rng.choice([random_text(rng, 100), 7, ""]), "hash": rng.choice(["h", None, 3])}
        return json.dumps({"action": "SNAP", "args": args}), False, None
    if action == "TICKS":
        args = {"tick": rng.choice([0, -5, 50.0, 5, 20, 2**64 - 1, "x"]),
                "scale": rng.choice([0, -1, 0.001, 1000, 2, "2", 1e308])}
        return json.dumps({"action": "TICKS", "args": args}), False, None
    if action == "JOIN":
        args = rng.choice([None, 5, "x", [], {"user": random_value(rng, 3), "flags": random_value(rng, 3),
                                              "ticks": rng.choice([{"tps": 1e9}, {"tps": -1}, {"tps": "2"}, 5]),
                                              "tove": rng.choice([7, random_text(rng, 20)])}])
        return json.dumps({"action": "JOIN", "args": args}), False, "join"
    if action == "PING":
        args = random_value(rng, 4)
        c.tracker.pongs.append(digest(args))
        return json.dumps({"action": "PING", "args": args}), False, None
    if action in ("LOG", "SAVE", "TUTTI", "UNKNOWN"):
        return json.dumps({"action": action, "args": random_value(rng, 3)}), False, None
    # An action that is no text: ignored. Now and then a string the node cannot take as JSON
    # (a lone surrogate) or no JSON at all.
    return rng.choice([json.dumps({"action": action}), '{"action":"SEND","args":["\\ud800",1]}',
                       "{not json"]), False, None


async def hostile_session(w, slot, stop):
    rng = w.rng
    c = PellartClient(w, HOSTILE_ISLAND, w.next_label("h"), own_join_last=False)
    await c.open()
    try:
        if not await c.join({"name": HOSTILE_ISLAND, "user": random_value(rng, 2)}):
            c.abort()
            await c.finish()
            return
        loop = asyncio.get_running_loop()
        end = loop.time() + min(10.0, rng.expovariate(1 / 4))
        while loop.time() < end and not stop.is_set() and not c.gone:
            await asyncio.sleep(rng.expovariate(4.0))
            text, hidden, kind = hostile_text(rng, c)
            if hidden:
                w.unstamped[HOSTILE_ISLAND] += 1
            syncs = c.tracker.syncs
            await c.send(text)
            w.faults["odd Pellart message"] += 1
            if kind == "join":
                await c.wait(lambda: c.tracker.syncs > syncs, 20)
        c.abort()
        await c.finish()
    except (websockets.ConnectionClosed, OSError):
        await c.finish()
        raise


async def churn_slot(w, slot, stop):
    rng = w.rng
    await asyncio.sleep(rng.uniform(0, 2))
    while not stop.is_set():
        roll = rng.random()
        try:
            if roll < 0.80:
                await pellart_session(w, slot, stop)
            elif roll < 0.85:
                await fresh_island_session(w, slot)
            elif roll < 0.95:
                await native_session(w, slot, stop)
            else:
                await hostile_session(w, slot, stop)
        except (OSError, asyncio.TimeoutError, websockets.WebSocketException) as error:
            w.findings.add("client could not talk to the node", f"{type(error).__name__}: {error}")
        await asyncio.sleep(rng.uniform(0, 0.3))


def wait_event(event):
    """An awaitable for a multiprocessing event."""
    return asyncio.to_thread(event.wait)


async def stop_tasks(w, events, stop, tasks, what):
    """Once the soak says stop: `stop` set, and `tasks` given a minute to finish."""
    await wait_event(events["stop"])
    stop.set()
    done, pending = await asyncio.wait(tasks, timeout=60)
    for task in pending:
        w.findings.add(f"{what} did not finish after the load ended")
        task.cancel()
    for task in done:
        if task.exception() is not None:
            w.findings.add(f"{what} failed", repr(task.exception()))


async def churn_main(config, name, slots, events):
    w = Worker(config, name)
    stop = asyncio.Event()
    tasks = [asyncio.create_task(churn_slot(w, slot, stop)) for slot in range(slots)]
    await stop_tasks(w, events, stop, tasks, "client")
    return w.report()


# ---- the islands worker --------------------------------------------------------------------

class Observer(PellartClient):
    """Joins an island first and stays to the end; records every stamped message relayed."""

    def __init__(self, worker, island):
        super().__init__(worker, island, f"observer-{island}", "observer",
                         own_join_last=island != HOSTILE_ISLAND)
        self.seen = {}  # seq -> digest of the relayed args
        self.tracker.on_recv = self._record

    def _record(self, seq, args):
        self.seen[seq] = digest(args)


async def heavy_sender(w, stop):
    """Large messages into the heavy island, so its slow readers fall behind by tens of MB; a
    snapshot every 200 messages keeps the island's log short."""
    c = PellartClient(w, HEAVY_ISLAND, "heavy-sender", "heavy")
    await c.open()
    await c.join({"user": "heavy"})
    loop = asyncio.get_running_loop()
    burst = HEAVY_RATE // 20
    next_snap = 200
    while not stop.is_set() and not c.gone:
        started = loop.time()
        for _ in range(burst):
            await c.send_stamped([os.urandom(HEAVY_PAYLOAD // 2).hex()])
        w.stats["heavy bytes sent"] += burst * HEAVY_PAYLOAD
        if c.sent >= next_snap:
            next_snap += 200
            await c.snap()
        await asyncio.sleep(max(0.0, 0.05 - (loop.time() - started)))
    await c.own_back(20)
    await c.close()


async def cap_flooder(w, stop):
    """More small messages into the cap island than its log holds."""
    c = PellartClient(w, CAP_ISLAND, "cap-flooder", "flood")
    await c.open()
    await c.join({"user": "flood"})
    while not stop.is_set() and not c.gone:
        count = 20 if c.sent < CAP_FLOOD else 1
        for _ in range(count):
            await c.send_stamped([c.sent])
        await asyncio.sleep(0.05)
    await c.own_back(20)
    await c.close()


async def slow_reader(w, index, drain_at, observer, results):
    """Joins the heavy island and reads nothing until `drain_at`; then reads all it was sent.
    A client that fell too far behind meanwhile finds, after what it was sent, a Close that
    says so (and then the end of the connection); it joins again and gets its SYNC."""
    label = f"slow-{index}"
    tracker = Tracker(HEAVY_ISLAND, w.findings, label, "slow")
    client = await wsraw.RawClient.open(w.host, w.port, receive_buffer=4096, limit=4096)
    w.opened()
    w.faults["slow reader that stops reading"] += 1
    await client.send_text(json.dumps({"action": "JOIN", "args": {"name": HEAVY_ISLAND, "user": "slow"}}))
    await asyncio.sleep(max(0.0, drain_at - time.monotonic()))
    dropped = False
    try:
        while True:
            message = await client.read_message(3.0)
            if message is None:
                tracker.fail("slow reader's connection ended without a Close")
                break
            opcode, payload = message
            if opcode == wsraw.TEXT:
                tracker.handle_text(payload.decode())
            elif opcode == wsraw.CLOSE:
                code = int.from_bytes(payload[:2], "big") if len(payload) >= 2 else None
                if code != CLOSE_TOO_FAR_BEHIND or payload[2:] != b"message queue limit exceeded":
                    tracker.fail("slow reader closed for another reason", repr(payload[:80]))
                dropped = True
                if not await client.closed_by_peer(10):
                    tracker.fail("the connection stayed open after the Close")
                break
    except asyncio.TimeoutError:
        # Quiet for 3 s while the heavy island relays 150 messages a second, and still open.
        behind = observer.tracker.last_seq is not None and tracker.last_seq != observer.tracker.last_seq
        if behind:
            tracker.fail("a client too far behind was neither caught up nor closed")
    results.append({"label": label, "dropped": dropped, "recvs": tracker.recvs})
    w.skipped[HEAVY_ISLAND].extend(tracker.skipped)
    w.stats["texts received"] += tracker.recvs
    client.abort()
    w.closed()
    if dropped:
        # As a client would: join again and start over from the SYNC.
        again = PellartClient(w, HEAVY_ISLAND, f"{label}-again", "slow-again")
        await again.open()
        if not await again.join({"user": "slow-again"}):
            w.findings.add("a client closed for being behind could not join again", label)
        await again.close()


async def never_reader(w, index, stop, results):
    """Joins the heavy island and never reads a byte: the node must close the connection (for
    its queue or for a write that makes no progress), and free what it held for it."""
    client = await wsraw.RawClient.open(w.host, w.port, receive_buffer=4096, limit=4096)
    w.opened()
    w.faults["client that never reads"] += 1
    await client.send_text(json.dumps({"action": "JOIN", "args": {"name": HEAVY_ISLAND, "user": f"never-{index}"}}))
    await stop.wait()
    # Reads now only to see the end the node made; the node has had the whole run.
    closed = await client.closed_by_peer(45)
    if not closed:
        w.findings.add("a client that never reads was not closed", f"never-{index}")
    results.append(closed)
    client.abort()
    w.closed()


async def final_check(w, observer, attempts=10):
    """A last joiner of the island, once every other client has gone: the island holds only it
    and the observer, its log holds at most 10000 entries, and every logged message is the one
    that was relayed under that sequence number."""
    island = observer.island
    for attempt in range(attempts):
        c = PellartClient(w, island, f"final-{island}-{attempt}", "final",
                          own_join_last=island != HOSTILE_ISLAND)
        await c.open()
        answered = await c.join({"user": "final"})
        if not answered:
            c.abort()
            await c.finish()
            return None
        messages = c.tracker.sync["messages"]
        users = messages[-1][2] if messages and isinstance(messages[-1], list) and len(messages[-1]) == 3 else {}
        if not (isinstance(users, dict) and users.get("what") == "users"):
            # A snapshot record ahead of the island's own numbering hides the users entry.
            settled = island == HOSTILE_ISLAND
        else:
            settled = users.get("total") == 2 and users.get("active") == 2
        if settled or attempt == attempts - 1:
            break
        await c.close()
        await asyncio.sleep(1)
    if not settled:
        w.findings.add("island keeps clients that are gone", f"{island}: {str(users)[:120]}")
    unknown = 0
    for entry in messages:
        seq = entry[1] if isinstance(entry, list) and len(entry) >= 2 and type(entry[1]) is int else None
        if seq is None:
            continue
        if seq in observer.seen:
            if digest(entry) != observer.seen[seq]:
                w.findings.add("logged message differs from the one relayed", f"{island} seq {seq}")
        else:
            unknown += 1
    # Only the observer's own users entry was never relayed to it, and the final joiner's.
    if unknown > 2:
        w.findings.add("logged messages that were never relayed", f"{island}: {unknown}")
    return c, len(messages)


async def islands_main(config, events):
    w = Worker(config, "islands")
    stop = asyncio.Event()
    observers = {}
    for island in ISLANDS:
        observer = Observer(w, island)
        await observer.open()
        await observer.join({"user": "observer", "tove": f"tove-{island}", "flags": {"island": island}})
        observers[island] = observer
    events["ready"].set()

    drain_at = config["drain_at"]
    slow_results, never_results = [], []
    tasks = [asyncio.create_task(heavy_sender(w, stop)), asyncio.create_task(cap_flooder(w, stop))]
    tasks += [asyncio.create_task(slow_reader(w, i, drain_at, observers[HEAVY_ISLAND], slow_results))
              for i in range(SLOW_READERS)]
    tasks += [asyncio.create_task(never_reader(w, i, stop, never_results)) for i in range(NEVER_READERS)]
    await stop_tasks(w, events, stop, tasks, "islands worker task")

    await wait_event(events["final"])
    log_lengths = {}
    finals = []
    for island, observer in observers.items():
        checked = await final_check(w, observer)
        if checked is None:
            continue
        final, length = checked
        finals.append(final)
        log_lengths[island] = length
        if island == CAP_ISLAND:
            # Everything relayed on the cap island was logged: the observer's users entry, what
            # it was sent, and the final joiner's users entry (all stamped).
            logged = 1 + observer.tracker.recvs + 1
            if length != min(10000, logged):
                w.findings.add("cap island's log is not the newest 10000 entries",
                               f"{length} entries, {logged} logged")
    # Snapshots of every island, so that their logs shrink to their last entry.
    for observer in observers.values():
        await observer.snap(time_offset=1e12)
    await asyncio.sleep(1)
    for client in finals + list(observers.values()):
        await client.close()

    seen = {island: list(o.seen) for island, o in observers.items()}
    hidden = {island: len(o.tracker.skipped) for island, o in observers.items()}
    return w.report(seen=seen, hidden=hidden, log_lengths=log_lengths, slow=slow_results,
                    never=never_results)


def run(role, config, name, slots, events, queue):
    """Entry of a worker process."""
    try:
        if role == "islands":
            report = asyncio.run(islands_main(config, events))
        else:
            report = asyncio.run(churn_main(config, name, slots, events))
    except BaseException as error:  # reported, so that the soak fails instead of hanging
        import traceback
        report = {"name": name, "crashed": "".join(traceback.format_exception(error))}
    queue.put(report)
