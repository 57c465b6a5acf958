"""The validator stand-in: the HTTP routes the node calls on its validator (registration,
heartbeat, the snapshot record of an island and its forwarding), served by hand on asyncio
streams so that it can also misbehave in ways no HTTP library would: go away, answer late,
answer garbage.

Modes, switched by the soak while the node runs:
  up       answers at once: registrations and heartbeats 200, a snapshot record for half of
           the islands asked for (404 for the rest), forwarded records 200;
  slow     answers every request 3.5 to 8 s late (beyond the node's time limits for the
           snapshot requests), some never before the mode ends;
  garbage  answers with broken HTTP, bodies that are not JSON or JSON of the wrong shape,
           odd status codes and character sets, or closes without a word;
  down     not listening: connections are refused; connections still open are cut.
"""

import asyncio
import json
import urllib.parse

SEED_PATH = "/api/v1/pellart/snapshot/"
FORWARD_PATH = "/api/v1/pellart/snapshot"
RECORD_KEYS = {"session_id", "snapshot_hash", "snapshot_seq", "snapshot_time", "snapshot_url"}
SLOW_DELAY = (3.5, 8.0)

# Answers of the garbage mode. Each is (status line or None, headers, body) or raw bytes.
GARBAGE = [
    b"\x00\xff\x13garbage that is no HTTP at all\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"data\":",  # cut short
    b"HTTP/1.1 99999 Whatever\r\nContent-Length: 2\r\n\r\n{}",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nnot a chunk\r\n",
    b"HTTP/1.1 200 OK\r\nX-Long: " + b"a" * 200_000 + b"\r\nContent-Length: 2\r\n\r\n{}",
    b"",  # closes without a word
    ("200 OK", "application/json", "not json at all {"),
    ("200 OK", "application/json", "[]"),
    ("200 OK", "application/json", "\"data\""),
    ("200 OK", "application/json", '{"data":5}'),
    ("200 OK", "application/json", '{"data":{"snapshot_url":7,"snapshot_seq":1,"snapshot_time":3}}'),
    ("200 OK", "application/json", '{"data":{"snapshot_url":"soak://g","snapshot_time":"12"}}'),
    ("200 OK", "application/json", '{"data":{"snapshot_url":"soak://g","snapshot_time":-1}}'),
    ("200 OK", "application/json", '{"data":{"snapshot_url":"soak://g","snapshot_time":1e999}}'),
    ("200 OK", "application/json", '{"data":{"snapshot_url":"","snapshot_seq":5,"snapshot_time":9}}'),
    ("200 OK", "application/json", '{"data":' * 50_000 + "null" + "}" * 50_000),
    ("200 OK", "application/json", " " * 3_000_000 + "{}"),
    ("200 OK", "text/plain; charset=x-no-such-charset", "\xff\xfe odd"),
    ("200 OK", "text/plain; charset=utf-16", "\x00a\x00"),
    ("500 Internal Server Error", "text/plain", "not registered"),
    ("401 Unauthorized", "text/plain; charset=\"latin1\"", "synchronizer not registered \xe9"),
    ("404 Not Found", "application/json", '{"data":{"snapshot_url":"soak://404","snapshot_time":5}}'),
    ("204 No Content", "application/json", ""),
]


def adoptable_record(key):
    """The record the stand-in keeps for island `key` in the up mode, or None for no record;
    decided by the key so that every ask gets the same answer."""
    digest = sum(key.encode()) * 2654435761 % 2**32
    if digest % 2:
        return None
    # Beyond 32 bits half the time: the node keeps the low 32 bits.
    seq = digest % 5000 + (2**32 if digest % 4 == 0 else 0)
    return {"snapshot_url": f"soak://seed/{urllib.parse.quote(key)}", "snapshot_seq": seq,
            "snapshot_time": 100.5 + digest % 1000, "snapshot_hash": "seed"}


class StandIn:
    def __init__(self, host, port, rng):
        self.host, self.port = host, port
        self.rng = rng
        self.mode = "down"
        self.server = None
        self.connections = set()
        self.mode_changed = asyncio.Event()
        self.forwarded = []  # bodies of forwarded records (parsed)
        self.faults = {}  # fault kind -> count

    @property
    def url(self):
        return f"http://{self.host}:{self.port}"

    def count(self, kind):
        self.faults[kind] = self.faults.get(kind, 0) + 1

    async def set_mode(self, mode):
        if mode == self.mode:
            return
        self.mode = mode
        self.mode_changed.set()
        self.mode_changed = asyncio.Event()
        if mode == "down":
            self.count("validator gone")
            if self.server is not None:
                self.server.close()
                await self.server.wait_closed()
                self.server = None
            for writer in list(self.connections):
                writer.transport.abort()
        elif self.server is None:
            self.server = await asyncio.start_server(self._serve, self.host, self.port,
                                                     reuse_address=True)

    async def close(self):
        await self.set_mode("down")

    async def _serve(self, reader, writer):
        self.connections.add(writer)
        try:
            while True:
                request = await self._read_request(reader)
                if request is None:
                    return
                keep = await self._answer(writer, *request)
                if not keep:
                    return
        except (ConnectionError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, OSError):
            pass
        finally:
            self.connections.discard(writer)
            writer.transport.abort()

    async def _read_request(self, reader):
        try:
            head = await reader.readuntil(b"\r\n\r\n")
        except asyncio.IncompleteReadError:
            return None
        lines = head.decode("latin1").split("\r\n")
        method, target, _ = lines[0].split(" ", 2)
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                name, value = line.split(":", 1)
                headers[name.strip().lower()] = value.strip()
        return method, target, headers, reader

    async def _answer(self, writer, method, target, headers, reader):
        if headers.get("expect", "").lower() == "100-continue":
            writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        body = await reader.readexactly(int(headers.get("content-length", "0")))
        mode = self.mode
        if method == "POST" and target == FORWARD_PATH:
            self._check_forward(body)

        if mode == "slow":
            delay = self.rng.uniform(*SLOW_DELAY)
            self.count("validator slow answer")
            changed = self.mode_changed
            try:
                await asyncio.wait_for(changed.wait(), delay)
                if self.rng.random() < 0.5:
                    return False  # never answered
            except asyncio.TimeoutError:
                pass
            await self._write(writer, "200 OK", "application/json", self._up_body(method, target) or "{}")
            return True
        if mode == "garbage":
            answer = self.rng.choice(GARBAGE)
            self.count("validator garbage answer")
            if isinstance(answer, bytes):
                writer.write(answer)
                await writer.drain()
                return False
            await self._write(writer, *answer)
            return True
        body = self._up_body(method, target)
        await self._write(writer, "200 OK" if body else "404 Not Found", "application/json", body or "{}")
        return True

    def _up_body(self, method, target):
        if method == "GET" and target.startswith(SEED_PATH):
            key = urllib.parse.unquote(target[len(SEED_PATH):])
            record = adoptable_record(key)
            return json.dumps({"data": dict(record, session_id=key)}) if record else None
        return '{"status":"ok"}'

    def _check_forward(self, body):
        try:
            record = json.loads(body)
        except ValueError:
            self.forwarded.append(("not JSON", body[:80]))
            return
        self.forwarded.append(record)

    async def _write(self, writer, status, content_type, text):
        data = text.encode("utf-8", "surrogateescape") if isinstance(text, str) else text
        if "latin1" in content_type or "x-no-such" in content_type:
            data = text.encode("latin1")
        writer.write(f"HTTP/1.1 {status}\r\nContent-Type: {content_type}\r\n"
                     f"Content-Length: {len(data)}\r\n\r\n".encode() + data)
        await writer.drain()

    def forward_problems(self):
        """Forwarded records that do not have the record's form."""
        problems = []
        for record in self.forwarded:
            if not isinstance(record, dict) or set(record) != RECORD_KEYS:
                problems.append(f"forwarded record of the wrong form: {str(record)[:120]}")
                continue
            seq, stamp = record["snapshot_seq"], record["snapshot_time"]
            if not (isinstance(seq, int) and 0 <= seq < 2**32) or not isinstance(stamp, (int, float)):
                problems.append(f"forwarded record with bad numbers: {record}")
            elif not all(isinstance(record[k], str) for k in ("session_id", "snapshot_hash", "snapshot_url")):
                problems.append(f"forwarded record with bad texts: {record}")
        return problems
