"""The QUIC transport against Debian's gtlsserver (ngtcp2's example HTTP/3 server on GnuTLS),
with server certificates of a CA made at test time."""

import os
import shutil
import subprocess
import time
import unittest

import transport_peer as peer

HOST = "127.0.0.1"
PORT = 7183
GTLSSERVER = shutil.which("gtlsserver") or "/usr/sbin/gtlsserver"


def udp_port_bound(port):
    """Whether a socket of this namespace is bound to the UDP port (/proc/net/udp lists it)."""
    with open("/proc/net/udp") as table:
        next(table)
        return any(int(line.split()[1].split(":")[1], 16) == port for line in table)


class Gtlsserver:
    def __init__(self, certificate, key):
        self.process = subprocess.Popen(
            [GTLSSERVER, "-q", "--timeout=10s", HOST, str(PORT), key, certificate],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 10
        while not udp_port_bound(PORT):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("gtlsserver did not start: " + self.process.stderr.read())
            time.sleep(0.01)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stderr.close()


class QuicAgainstGtlsserver(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(GTLSSERVER):
            peer.skip("gtlsserver (Debian package ngtcp2-server) is not installed")
        cls.ca = peer.CertificateAuthority()
        cls.stranger = peer.CertificateAuthority("Stranger CA")

    def setUp(self):
        self.harness = peer.Harness()

    def tearDown(self):
        self.harness.close()

    def dial(self, trust=None):
        return self.harness.request("connect",
                                    endpoints=[f"https://{HOST}:{PORT}/webtransport", None, None, None],
                                    trust=[trust or self.ca.pem], limit_ms=5000)

    def test_leaves_of_every_offered_key_type_are_accepted(self):
        for label, kind, digest in (("p256", "p256", "sha256"), ("p384", "p384", "sha256"),
                                    ("rsa-pss", "rsa", "pss"), ("ed25519", "ed25519", "sha256")):
            with self.subTest(label):
                server = Gtlsserver(*self.ca.issue(label, kind=kind, digest=digest))
                try:
                    answer = self.dial()
                    self.assertTrue(answer["ok"], answer)
                    self.harness.ok("close")
                finally:
                    server.stop()

    def test_servers_that_do_not_verify_are_refused(self):
        cases = (
            ("wrong name", dict(names=("other.example",)), None, "does not match"),
            ("expired", dict(valid_from=-7200, valid_for=3600), None, "expired"),
            ("not yet valid", dict(valid_from=3600), None, "not yet valid"),
            ("unknown CA", {}, "stranger", "issuer is unknown"),
            ("SHA-1 signature", dict(kind="rsa", digest="sha1"), None, "insecure algorithm"),
        )
        for label, leaf, trust, reason in cases:
            with self.subTest(label):
                server = Gtlsserver(*self.ca.issue(label.replace(" ", "-"), **leaf))
                try:
                    answer = self.dial(trust=self.stranger.pem if trust else None)
                finally:
                    server.stop()
                self.assertFalse(answer["ok"], answer)
                self.assertEqual(len(answer["causes"]), 1)
                self.assertIn("certificate was refused", answer["causes"][0])
                self.assertIn(reason, answer["causes"][0])

    def test_our_first_frame_makes_the_http3_server_close(self):
        server = Gtlsserver(*self.ca.issue("frame"))
        try:
            self.assertTrue(self.dial()["ok"])
            self.harness.ok("send", id=1, size=16)
            answer = self.harness.request("receive")
            self.assertFalse(answer["ok"])
            self.assertEqual(answer["kind"], "channel")
            self.assertIn("closed by peer", answer["error"])
        finally:
            server.stop()


if __name__ == "__main__":
    peer.main()
