"""The WebSocket transport against a python-websockets server, plain and over TLS with a CA
made at test time."""

import asyncio
import socket
import ssl
import struct
import threading
import time
import unittest

import transport_peer as peer

try:
    import websockets
except ImportError:  # pragma: no cover - depends on the machine
    peer.skip("python3-websockets is not installed")

HOST = "127.0.0.1"
PLAIN_PORT = 7181
TLS_PORT = 7182
SIXTEEN_MIB = 16 * 1024 * 1024


class Server:
    """One websockets server per port, in a thread of its own. The path picks the behaviour;
    how each connection ended is kept."""

    def __init__(self, port, tls=None):
        self.closes = []
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()

        async def start():
            self.server = await websockets.serve(self.handle, HOST, port, ssl=tls, max_size=None,
                                                 compression=None)
            ready.set()

        threading.Thread(target=self.loop.run_forever, daemon=True).start()
        asyncio.run_coroutine_threadsafe(start(), self.loop)
        if not ready.wait(10):
            raise AssertionError("the websockets server did not start")

    async def handle(self, ws, path):
        try:
            if path == "/text-then-binary":
                await ws.send("not for the transport")
                await ws.ping(b"skipped")
                await ws.send(peer.encode_message(5, b"after text"))
            elif path == "/server-close":
                await ws.close()
            elif path == "/drop":
                ws.transport.close()
                return
            elif path == "/abort":
                # Over TLS: no close_notify before the TCP end.
                ws.transport.abort()
                return
            elif path == "/drop-mid-message":
                # The header of a binary message of 5 bytes and 2 of them.
                ws.transport.write(b"\x82\x05ab")
                ws.transport.close()
                return
            elif path == "/reset":
                sock = ws.transport.get_extra_info("socket")
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                ws.transport.abort()
                return
            elif path == "/silent":
                # Never reads our Close, so never answers it, and drops the connection later.
                ws.transport.pause_reading()
                await asyncio.sleep(8)
                ws.transport.abort()
                return
            elif path == "/undecodable":
                await ws.send(b"\x01\x02\x03")
                await ws.send(peer.encode_message(6, b"decodes"))
            async for message in ws:
                if isinstance(message, bytes):
                    await ws.send(message)
        except websockets.ConnectionClosed:
            pass
        finally:
            self.closes.append((path, ws.close_code))

    def stop(self):
        async def stop():
            self.server.close()
            await self.server.wait_closed()
        asyncio.run_coroutine_threadsafe(stop(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)


class WebSocketTransport(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ca = peer.CertificateAuthority()
        cls.stranger = peer.CertificateAuthority("Stranger CA")
        cert, key = cls.ca.issue("server")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        cls.plain = Server(PLAIN_PORT)
        cls.tls = Server(TLS_PORT, context)
        other_cert, other_key = cls.ca.issue("other", names=("other.example",))
        other_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        other_context.load_cert_chain(other_cert, other_key)
        cls.other = Server(TLS_PORT + 1, other_context)

    @classmethod
    def tearDownClass(cls):
        for server in (cls.plain, cls.tls, cls.other):
            server.stop()

    def setUp(self):
        self.harness = peer.Harness()

    def tearDown(self):
        self.harness.close()

    def connect(self, url, trust=None):
        return self.harness.request("connect", endpoints=[None, None, url, None],
                                    trust=[trust or self.ca.pem], limit_ms=5000)

    def test_echoes_messages_up_to_sixteen_mebibytes_plain_and_over_tls(self):
        for url in (f"ws://{HOST}:{PLAIN_PORT}/echo", f"wss://localhost:{TLS_PORT}/echo",
                    f"wss://{HOST}:{TLS_PORT}/echo?query=1"):
            with self.subTest(url=url):
                self.assertTrue(self.connect(url)["ok"])
                for message_id, size in ((1, 0), (2, 1), (3, 70000), (4, SIXTEEN_MIB)):
                    self.harness.ok("send", id=message_id, size=size)
                    echoed = self.harness.ok("receive")
                    self.assertEqual((echoed["id"], echoed["size"], echoed["pattern"]),
                                     (message_id, size, True))
                self.harness.ok("close")

    def test_text_and_pings_are_skipped(self):
        self.assertTrue(self.connect(f"ws://{HOST}:{PLAIN_PORT}/text-then-binary")["ok"])
        got = self.harness.ok("receive")
        self.assertEqual((got["id"], bytes.fromhex(got["payload_hex"])), (5, b"after text"))
        self.assertEqual(got["timestamp"], "2024-01-02T03:04:05Z")
        self.harness.ok("close")

    def test_the_servers_close_gives_nothing_and_ours_arrives_without_a_status(self):
        self.assertTrue(self.connect(f"ws://{HOST}:{PLAIN_PORT}/server-close")["ok"])
        self.assertEqual(self.harness.ok("receive").get("end"), True)
        self.assertTrue(self.connect(f"ws://{HOST}:{PLAIN_PORT}/echo?ours")["ok"])
        self.harness.ok("close")
        # The server notes the end once its handler returns, after our close completed.
        deadline = time.monotonic() + 10
        ours = []
        while not ours and time.monotonic() < deadline:
            ours = [code for path, code in self.plain.closes if path == "/echo?ours"]
            time.sleep(0.01)
        self.assertEqual(ours, [1005])

    def test_a_connection_that_ends_between_messages_ends_the_stream_and_one_cut_short_fails(self):
        cases = (
            ("ended without a Close", f"ws://{HOST}:{PLAIN_PORT}/drop", None),
            ("ended without a Close, over TLS", f"wss://localhost:{TLS_PORT}/drop", None),
            ("ended without a Close or TLS's close_notify", f"wss://localhost:{TLS_PORT}/abort", None),
            ("ended inside a message", f"ws://{HOST}:{PLAIN_PORT}/drop-mid-message", "channel"),
            ("reset", f"ws://{HOST}:{PLAIN_PORT}/reset", "channel"),
        )
        for name, url, kind in cases:
            with self.subTest(name):
                self.assertTrue(self.connect(url)["ok"])
                got = self.harness.request("receive")
                if kind is None:
                    self.assertEqual((got["ok"], got.get("end")), (True, True), got)
                    # Closing what has ended is the connection's error.
                    self.assertFalse(self.harness.request("close")["ok"])
                else:
                    self.assertEqual((got["ok"], got.get("kind")), (False, kind), got)

    def test_close_returns_once_our_close_is_written_without_waiting_for_the_answer(self):
        for url in (f"ws://{HOST}:{PLAIN_PORT}/silent", f"wss://localhost:{TLS_PORT}/silent"):
            with self.subTest(url=url):
                self.assertTrue(self.connect(url)["ok"])
                started = time.monotonic()
                self.harness.ok("close")
                # Below the close limit of five seconds that a wait for the answer would use up.
                self.assertLess(time.monotonic() - started, 4)
                # After our close nothing more is read, and nothing can be sent.
                self.assertEqual(self.harness.ok("receive").get("end"), True)
                self.assertEqual(self.harness.request("send", id=1, size=1)["kind"], "channel")

    def test_close_after_the_servers_close_is_the_connections_error(self):
        self.assertTrue(self.connect(f"ws://{HOST}:{PLAIN_PORT}/server-close")["ok"])
        self.assertEqual(self.harness.ok("receive").get("end"), True)
        got = self.harness.request("close")
        self.assertEqual((got["ok"], got["kind"]), (False, "channel"))

    def test_an_undecodable_message_is_an_error_and_the_next_one_decodes(self):
        self.assertTrue(self.connect(f"ws://{HOST}:{PLAIN_PORT}/undecodable")["ok"])
        bad = self.harness.request("receive")
        self.assertEqual((bad["ok"], bad["kind"]), (False, "decode"))
        self.assertIn("unexpected end", bad["error"])
        good = self.harness.ok("receive")
        self.assertEqual(bytes.fromhex(good["payload_hex"]), b"decodes")
        self.harness.ok("close")

    def test_servers_it_cannot_verify_are_refused(self):
        cases = (
            ("unknown CA", f"wss://localhost:{TLS_PORT}/echo", self.stranger.pem),
            ("wrong name", f"wss://localhost:{TLS_PORT + 1}/echo", self.ca.pem),
            ("address not in the certificate", f"wss://{HOST}:{TLS_PORT + 1}/echo", self.ca.pem),
        )
        for name, url, trust in cases:
            with self.subTest(name):
                answer = self.connect(url, trust)
                self.assertFalse(answer["ok"])
                self.assertEqual(len(answer["causes"]), 1)
                self.assertIn("certificate verify failed", answer["causes"][0])


if __name__ == "__main__":
    peer.main()
