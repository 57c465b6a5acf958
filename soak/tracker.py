"""What one Pellart client can check of its island from the texts it receives, and the
bookkeeping the soak's processes share: findings, counters, random payloads."""

import collections
import hashlib
import json

U32 = 2**32
MAX_LOG = 10000
HALF = 2**31


def after(seq, base):
    """Whether `seq` follows `base` in wrap-around order."""
    return 0 < (seq - base) % U32 < HALF


def entry_seq(entry):
    """The sequence number a logged message carries, or None."""
    if isinstance(entry, list) and len(entry) >= 2 and type(entry[1]) is int and entry[1] >= 0:
        return entry[1] % U32
    return None


def digest(value):
    text = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return hashlib.blake2b(text.encode("utf-8", "surrogatepass"), digest_size=12).digest()


class Findings:
    """Violations by kind, with the first few details of each."""

    KEEP = 5

    def __init__(self):
        self.counts = collections.Counter()
        self.details = collections.defaultdict(list)

    def add(self, kind, detail=""):
        self.counts[kind] += 1
        if len(self.details[kind]) < self.KEEP:
            self.details[kind].append(str(detail)[:400])

    def merge(self, other):
        """Adds a Findings given as its `export()`."""
        for kind, count in other["counts"].items():
            self.counts[kind] += count
            room = self.KEEP - len(self.details[kind])
            self.details[kind].extend(other["details"].get(kind, [])[:max(0, room)])

    def export(self):
        return {"counts": dict(self.counts), "details": dict(self.details)}

    def __bool__(self):
        return bool(self.counts)


class Tracker:
    """The checks on the texts one connection of an island receives:
    - a SYNC's log holds at most 10000 entries, in increasing sequence order, and ends with the
      joiner's own users entry (`own_join_last`);
    - every RECV with a sequence number follows the one before (and the SYNC's last entry);
      the numbers skipped are kept, for the soak to match against what the island's observer
      saw (only messages that nobody is sent may be skipped);
    - the client's own SENDs come back in the order sent and unchanged;
    - PONGs answer the PINGs and PULSEs in order;
    - nothing arrives before the SYNC, and every text names the island.
    """

    def __init__(self, island, findings, label, user=None, own_join_last=True):
        self.island = island
        self.findings = findings
        self.label = label
        self.user = user
        self.own_join_last = own_join_last
        self.last_seq = None
        self.sync = None
        self.syncs = 0
        self.recvs = 0
        self.unstamped = 0
        self.ticks = 0
        self.latest_time = 0.0
        self.skipped = []
        self.own = collections.deque()  # (token, digest of the payload) sent, not yet back
        self.pongs = collections.deque()  # digests of the args each PONG must carry
        self.on_recv = None  # callback(seq, args) for every stamped RECV
        self.sent_since_sync = False
        self.received_after = 0  # texts received after `expect_nothing` was called
        self._nothing_more = False

    def fail(self, kind, detail=""):
        self.findings.add(kind, f"{self.label} on {self.island!r}: {detail}")

    def handle_text(self, text):
        if self._nothing_more:
            self.received_after += 1
        try:
            message = json.loads(text)
        except ValueError:
            self.fail("node sent text that is not JSON", text[:80])
            return
        if not isinstance(message, dict):
            self.fail("node sent JSON that is not an object", text[:80])
            return
        if message.get("type") == "state_update" and self.sync is None:
            # Native session updates reach every connection until its first deciding message.
            return
        action = message.get("action")
        if action == "PONG":
            self._on_pong(message)
            return
        if message.get("id") != self.island:
            self.fail("text names another island", text[:120])
        if action == "SYNC":
            self._on_sync(message.get("args"))
        elif action == "RECV":
            self._on_recv(message.get("args"))
        elif action == "TICK":
            if self.sync is None:
                self.fail("TICK before SYNC")
            self.ticks += 1
            if isinstance(message.get("args"), float):
                self.latest_time = max(self.latest_time, message["args"])
            else:
                self.fail("TICK without an island time", text[:80])
        else:
            self.fail("unexpected action from the node", text[:80])

    def _on_sync(self, args):
        self.syncs += 1
        messages = args.get("messages") if isinstance(args, dict) else None
        if not isinstance(messages, list):
            self.fail("SYNC without a message list", str(args)[:120])
            return
        if len(messages) > MAX_LOG:
            self.fail("SYNC log over 10000 entries", len(messages))
        seqs = [s for s in map(entry_seq, messages) if s is not None]
        for earlier, later in zip(seqs, seqs[1:]):
            if not after(later, earlier):
                self.fail("SYNC log out of sequence order", f"{earlier} then {later}")
                break
        if self.own_join_last:
            last = messages[-1] if messages else None
            payload = last[2] if isinstance(last, list) and len(last) == 3 else None
            if not isinstance(payload, dict) or payload.get("what") != "users":
                self.fail("SYNC log does not end with the joiner's users entry", str(last)[:120])
            elif self.user is not None and payload.get("joined") != [self.user]:
                self.fail("SYNC users entry does not name the joiner", str(last)[:120])
        if self.sync is not None and self.last_seq is not None and seqs and not after(seqs[-1], self.last_seq):
            self.fail("a second SYNC goes back in sequence", f"{self.last_seq} then {seqs[-1]}")
        self.last_seq = seqs[-1] if seqs else self.last_seq
        self.sync = args
        if isinstance(args.get("time"), float):
            self.latest_time = max(self.latest_time, args["time"])

    def _on_recv(self, args):
        if self.sync is None:
            self.fail("RECV before SYNC", str(args)[:80])
        seq = entry_seq(args)
        if seq is None:
            self.unstamped += 1
            return
        self.recvs += 1
        if isinstance(args[0], float):
            self.latest_time = max(self.latest_time, args[0])
        else:
            self.fail("RECV without an island time", str(args)[:80])
        if self.last_seq is not None:
            step = (seq - self.last_seq) % U32
            if self.syncs > 1 and (step == 0 or step >= HALF):
                # A SYNC answering a second JOIN goes out ahead of the RECVs queued before it.
                self._own_back(args)
                return
            if step == 0 or step >= HALF:
                self.fail("RECV not after the one before", f"{self.last_seq} then {seq}")
                return
            if step > 1:
                if step > 100_000:
                    self.fail("RECV sequence jumps", f"{self.last_seq} then {seq}")
                else:
                    self.skipped.extend((self.last_seq + i) % U32 for i in range(1, step))
        self.last_seq = seq
        if self.on_recv is not None:
            self.on_recv(seq, args)
        if not self._own_back(args) and len(args) == 3 and isinstance(args[2], dict) \
                and args[2].get("what") == "users":
            users = args[2]
            if not (type(users.get("active")) is int and type(users.get("total")) is int
                    and 0 <= users["active"] <= users["total"]):
                self.fail("users entry with bad counts", str(users)[:120])

    def _own_back(self, args):
        """Whether `args` is one of this client's own SENDs (checked against what was sent)."""
        if not (len(args) >= 3 and isinstance(args[2], str) and args[2].startswith(self.label + ":")):
            return False
        expected = self.own.popleft() if self.own else None
        if expected is None or expected[0] != args[2]:
            self.fail("own SEND back out of order", f"{args[2]} expected {expected and expected[0]}")
        elif digest(args[3:]) != expected[1]:
            self.fail("own SEND came back altered", str(args)[:160])
        return True

    def _on_pong(self, message):
        expected = self.pongs.popleft() if self.pongs else None
        if expected is None:
            self.fail("PONG without a PING")
        elif digest(message.get("args")) != expected:
            self.fail("PONG carries other args", str(message)[:120])

    def expect_nothing(self):
        """From now on the client expects no text; `received_after` counts any that come."""
        self._nothing_more = True
        self.received_after = 0


def random_text(rng, size):
    pieces = ["a", "b", "Z", " ", "é", "漢", "😀", "\"", "\\", "\n", "\x00", "\x1f", "/", "<", "\u2028"]
    return "".join(rng.choice(pieces) for _ in range(size))


def random_value(rng, depth):
    roll = rng.random()
    if depth <= 0 or roll < 0.5:
        return rng.choice([
            lambda: rng.randint(-2**63, 2**64 - 1),
            lambda: rng.randint(-1000, 1000),
            lambda: rng.random() * 10 ** rng.randint(-9, 20),
            lambda: -0.0,
            lambda: rng.choice([True, False, None]),
            lambda: random_text(rng, rng.randint(0, 12)),
        ])()
    if roll < 0.75:
        return [random_value(rng, depth - 1) for _ in range(rng.randint(0, 4))]
    return {random_text(rng, rng.randint(0, 6)): random_value(rng, depth - 1)
            for _ in range(rng.randint(0, 4))}


def random_payload(rng):
    """The elements after the token of a SEND: small mostly, now and then 10 to 40 KB."""
    roll = rng.random()
    if roll < 0.6:
        return [random_text(rng, rng.randint(0, 60))]
    if roll < 0.97:
        return [random_value(rng, rng.randint(1, 8)) for _ in range(rng.randint(1, 3))]
    return [random_text(rng, rng.randint(10_000, 40_000))]


class Counters(collections.Counter):
    def export(self):
        return dict(self)
