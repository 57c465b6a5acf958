"""Shared pieces of the WebSocket peer tests: the transport server under test, run as its own
process on a loopback address of the test's own, and helpers around the websockets client.

The tests run with Debian's /usr/bin/python3 and its python3-websockets package. argv[1] is the
node binary, argv[2] the transport-server-harness, which serves the WebSocket endpoint alone
until the node itself starts its client transports.
"""

import asyncio
import json
import os
import re
import subprocess
import sys
import threading
import time
import unittest

import websockets
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import private_network  # noqa: E402

HARNESS = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None
PORT = 7081


class Server:
    """The transport server process; collects its log lines (without colours)."""

    def __init__(self, ip, log_filter="", preexec_fn=None):
        self.ip = ip
        self.url = f"ws://{ip}:{PORT}/ws"
        env = dict(os.environ, NO_COLOR="1", SYNCHRONIZER_LOG=log_filter)
        self._process = subprocess.Popen(
            [HARNESS, ip, str(PORT)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, env=env, text=True, bufsize=1, preexec_fn=preexec_fn)
        self._lines = []
        self._changed = threading.Condition()
        self._reader = threading.Thread(target=self._collect, daemon=True)
        self._reader.start()
        self.wait_for("Synchronizer WebSocket server listening on")

    def _collect(self):
        for line in self._process.stdout:
            with self._changed:
                self._lines.append(line.rstrip("\n"))
                self._changed.notify_all()

    def lines(self):
        with self._changed:
            return list(self._lines)

    def messages(self):
        """The log lines without time, level, thread and line number."""
        return [re.sub(r"^\S+\s+\S+ ThreadId\(\d+\) \d+: ", "", line) for line in self.lines()]

    def wait_for(self, text, timeout=10.0, after=0):
        """The first line from index `after` on that contains `text`."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                for line in self._lines[after:]:
                    if text in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or self._process.poll() is not None:
                    raise AssertionError(f"no log line with {text!r}; log:\n" + "\n".join(self._lines))
                self._changed.wait(left)

    def count(self, text):
        return sum(text in line for line in self.lines())

    def query(self, question, timeout=10.0):
        mark = len(self.lines())
        self._process.stdin.write(question + "\n")
        self._process.stdin.flush()
        return self.wait_for("HARNESS ", timeout, after=mark).split(" ", 1)[1]

    def connections(self):
        return int(self.query("connections").split()[1])

    def island_clients(self, key):
        return int(self.query(f"island {key}").split()[2])

    def settle(self, probe, expected, timeout=10.0):
        """Polls `probe` until it returns `expected`; connections end on their own tasks."""
        deadline = time.monotonic() + timeout
        while True:
            value = probe()
            if value == expected or time.monotonic() > deadline:
                return value
            time.sleep(0.05)

    def stop(self):
        self._process.stdin.close()
        try:
            self._process.wait(10)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()
        self._reader.join()
        self._process.stdout.close()


class PeerTest(unittest.IsolatedAsyncioTestCase):
    """One transport server per test class, on the class's own IP."""

    IP = None
    LOG_FILTER = ""

    @classmethod
    def setUpClass(cls):
        cls.server = Server(cls.IP, cls.LOG_FILTER)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    # The server's blocking helpers, run off the event loop so that the clients keep working
    # (answering pings, finishing closes) meanwhile.
    async def log_line(self, text, timeout=10.0):
        return await asyncio.to_thread(self.server.wait_for, text, timeout)

    async def island_clients(self, key):
        return await asyncio.to_thread(self.server.island_clients, key)

    async def connections(self):
        return await asyncio.to_thread(self.server.connections)

    async def settled(self, probe, expected, timeout=10.0):
        return await asyncio.to_thread(self.server.settle, probe, expected, timeout)

    async def connect(self, **options):
        client = await websockets.connect(self.server.url, max_size=None, **options)
        self.addAsyncCleanup(client.close)
        return client

    async def joined(self, island, user):
        """A Pellart client that has joined `island` as `user` and read its SYNC."""
        client = await self.connect()
        await client.send(json.dumps({"action": "JOIN", "args": {"name": island, "user": user}}))
        sync = json.loads(await recv(client))
        self.assertEqual(sync["action"], "SYNC")
        return client


async def recv(client, timeout=5.0):
    return await asyncio.wait_for(client.recv(), timeout)


async def recv_action(client, action, timeout=5.0):
    """The next message with this Pellart action, passing over others (TICKs, for one)."""
    deadline = time.monotonic() + timeout
    while True:
        message = json.loads(await recv(client, max(0.01, deadline - time.monotonic())))
        if message.get("action") == action:
            return message


async def nothing_arrives(client, seconds=0.5):
    try:
        message = await asyncio.wait_for(client.recv(), seconds)
    except asyncio.TimeoutError:
        return True
    raise AssertionError(f"unexpected message {message!r}")


def enter_private_network():
    """Runs the test again in a network namespace of its own with only loopback up, so its
    fixed address and port are free whatever else runs on the machine. Where no namespace can
    be made, the test runs where it is."""
    private_network.enter_private_network("WEBSOCKET_PEER_TEST_NETWORK", on_failure="stay")


def main():
    if HARNESS is None or not os.path.exists(HARNESS):
        print("usage: TEST NODE_BINARY TRANSPORT_SERVER_HARNESS", file=sys.stderr)
        sys.exit(2)
    enter_private_network()
    unittest.main(argv=sys.argv[:1], verbosity=2)
