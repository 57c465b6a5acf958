"""Encrypted TCP framing against a peer written in Python with `cryptography`, from the
description of the framing and its key exchange alone:

- each end first sends 32 random bytes; both derive two keys with HKDF-SHA256 from the shared
  key (input), the initiator's random followed by the responder's (salt) and one label per
  direction; each end seals with its own direction's key;
- then frames: a 4-byte big-endian body length (at most 16 MiB) and the AES-256-GCM body
  (ciphertext, then the 16-byte tag), nonce 4 zero bytes + the counter as 8 bytes little-endian,
  no associated data; one counter per connection, one more for every frame sealed or opened.
"""

import hashlib
import os
import random
import socket
import struct
import unittest

import transport_peer as peer

try:
    from cryptography.exceptions import InvalidTag
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF
except ImportError:  # pragma: no cover - depends on the machine
    peer.skip("python3-cryptography is not installed")

HOST = "127.0.0.1"
KEY = bytes(range(32))
TO_RESPONDER = b"secure frames initiator to responder"
TO_INITIATOR = b"secure frames responder to initiator"


def derive(salt, label):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=label).derive(KEY)


def read_exactly(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise EOFError(f"the stream ended after {len(data)} of {count} bytes")
        data += chunk
    return data


class PeerEnd:
    """Our Python end of one connection. `record` keeps every byte it sent."""

    def __init__(self, sock, initiator, randoms=None):
        self.sock = sock
        self.counter = 0
        self.sent = b""
        ours = randoms or os.urandom(32)
        self._send(ours)
        theirs = read_exactly(sock, 32)
        salt = ours + theirs if initiator else theirs + ours
        seal, open_ = (TO_RESPONDER, TO_INITIATOR) if initiator else (TO_INITIATOR, TO_RESPONDER)
        self.seal_key = AESGCM(derive(salt, seal))
        self.open_key = AESGCM(derive(salt, open_))

    def nonce(self):
        return b"\0\0\0\0" + struct.pack("<Q", self.counter)

    def _send(self, data):
        self.sent += data
        self.sock.sendall(data)

    def sealed(self, plaintext):
        body = self.seal_key.encrypt(self.nonce(), plaintext, None)
        return struct.pack(">I", len(body)) + body

    def send(self, plaintext):
        frame = self.sealed(plaintext)
        self.counter += 1
        self._send(frame)

    def send_raw(self, data):
        self._send(data)

    def receive(self):
        (length,) = struct.unpack(">I", read_exactly(self.sock, 4))
        body = read_exactly(self.sock, length)
        plaintext = self.open_key.decrypt(self.nonce(), body, None)
        self.counter += 1
        return plaintext


class SecureTcpPeer(unittest.TestCase):
    def setUp(self):
        self.harness = peer.Harness()
        self.rng = random.Random(18)

    def tearDown(self):
        self.harness.close()

    # The library's end in each role and each of its types; returns (PeerEnd, kind of end).
    def library_initiates(self, kind):
        listener = socket.create_server((HOST, 0))
        port = listener.getsockname()[1]
        if kind == "transport":
            # The transport record dials tcp:// with the configured key.
            self.harness.process.stdin.write(
                '{"op":"connect","endpoints":[null,null,null,"tcp://%s:%d"],"key":"%s"}\n'
                % (HOST, port, KEY.hex()))
        else:
            self.harness.process.stdin.write(
                '{"op":"secure_connect","host":"%s","port":%d,"key":"%s","as":"connection"}\n'
                % (HOST, port, KEY.hex()))
        self.harness.process.stdin.flush()
        sock, _ = listener.accept()
        listener.close()
        end = PeerEnd(sock, initiator=False)
        answer = self.harness.answers.get(timeout=30)
        self.harness.log.extend(answer.pop("log"))
        self.assertTrue(answer["ok"], answer)
        return end

    def library_responds(self, kind, randoms=None, replay=None):
        port = self.harness.ok("listen", address=HOST, port=0, key=KEY.hex())["port"]
        sock = socket.create_connection((HOST, port))
        self.harness.process.stdin.write('{"op":"accept","as":"%s"}\n' % kind)
        self.harness.process.stdin.flush()
        if replay is not None:
            sock.sendall(replay)
            end = None
        else:
            end = PeerEnd(sock, initiator=True, randoms=randoms)
        answer = self.harness.answers.get(timeout=30)
        self.harness.log.extend(answer.pop("log"))
        self.assertTrue(answer["ok"], answer)
        return end, sock

    # One message each way through the library's end of the given type.
    def library_sends(self, kind, message_id, payload):
        if kind == "transport":
            self.harness.ok("send", id=message_id, payload_hex=payload.hex())
        else:
            self.harness.ok("send_bytes", hex=payload.hex())

    def library_receives(self, kind):
        """The id (for the transport) and the payload's SHA-256."""
        if kind == "transport":
            got = self.harness.ok("receive")
            return got["id"], got["sha256"]
        return None, hashlib.sha256(bytes.fromhex(self.harness.ok("receive_bytes")["hex"])).hexdigest()

    def exchange_mixed_messages(self, end, kind, count=100):
        """Turns of one to four messages from one side, then the other, never crossing."""
        sent = 0
        while sent < count:
            for _ in range(self.rng.randint(1, 4)):
                payload = os.urandom(self.rng.choice((0, 1, 15, 16, 17, 1000, 70000)))
                self.library_sends(kind, sent, payload)
                plaintext = end.receive()
                if kind == "transport":
                    message_id, got, _ = peer.decode_message(plaintext)
                    self.assertEqual((message_id, got), (sent, payload))
                else:
                    self.assertEqual(plaintext, payload)
                sent += 1
            for _ in range(self.rng.randint(1, 4)):
                payload = os.urandom(self.rng.choice((0, 3, 4096, 65536)))
                end.send(peer.encode_message(sent, payload) if kind == "transport" else payload)
                message_id, digest = self.library_receives(kind)
                self.assertEqual(digest, hashlib.sha256(payload).hexdigest())
                if kind == "transport":
                    self.assertEqual(message_id, sent)
                sent += 1

    def test_both_roles_and_both_types_follow_the_exchange_and_the_counter(self):
        for role in ("initiator", "responder"):
            for kind in ("transport", "connection"):
                with self.subTest(role=role, kind=kind):
                    self.harness.close()
                    self.harness = peer.Harness()
                    if role == "initiator":
                        end = self.library_initiates(kind)
                    else:
                        end, _ = self.library_responds(kind)
                    self.exchange_mixed_messages(end, kind)
                    end.sock.close()

    def test_a_tampered_frame_is_refused_and_the_next_one_opens(self):
        end, _ = self.library_responds("transport")
        genuine = end.sealed(peer.encode_message(1, b"genuine"))
        tampered = bytearray(genuine)
        tampered[20] ^= 0x01
        end.send_raw(bytes(tampered))
        refused = self.harness.request("receive")
        self.assertEqual((refused["ok"], refused["kind"]), (False, "decode"))
        end.send_raw(genuine)  # the same counter: the failed open did not advance it
        end.counter += 1
        got = self.harness.ok("receive")
        self.assertEqual(bytes.fromhex(got["payload_hex"]), b"genuine")

    def test_a_frame_recorded_from_an_earlier_connection_is_refused(self):
        end, sock = self.library_responds("transport")
        end.send(peer.encode_message(1, b"transfer 100"))
        self.assertEqual(bytes.fromhex(self.harness.ok("receive")["payload_hex"]), b"transfer 100")
        recorded = end.sent
        sock.close()
        # Everything the first connection's initiator sent, random included, played again.
        self.harness.close()
        self.harness = peer.Harness()
        _, replaying = self.library_responds("transport", replay=recorded)
        refused = self.harness.request("receive")
        self.assertEqual((refused["ok"], refused["kind"]), (False, "decode"), refused)
        replaying.close()


if __name__ == "__main__":
    peer.main()
