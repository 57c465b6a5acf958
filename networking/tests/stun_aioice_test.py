"""STUN messages checked against aioice, an independent STUN implementation: it reads our binding
responses, we read its requests, and over UDP it learns its own address from a responder built
from our helpers."""
import ipaddress
import json
import os
import socket
import struct
import subprocess
import sys

try:
    from aioice import stun
except ImportError as error:
    print(f"skipped: aioice is not installed for /usr/bin/python3 ({error})")
    sys.exit(77)

HARNESS = os.path.join(sys.argv[1], "turn-stun-harness")


def harness(*args):
    done = subprocess.run([HARNESS, *args], capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise RuntimeError(f"{args[0]}: status {done.returncode}: {done.stderr}")
    return done.stdout.strip()


def main():
    failures = []

    # Our binding responses, read by aioice.
    for address, port in (("192.0.2.1", 32853), ("2001:db8:1234:5678:11:2233:4455:6677", 32853),
                          ("0.0.0.0", 0), ("::ffff:10.0.0.1", 65535), ("::1", 1)):
        transaction_id = os.urandom(12)
        message = stun.parse_message(bytes.fromhex(harness("binding-response", transaction_id.hex(), address, str(port))))
        if (message.message_method, message.message_class) != (stun.Method.BINDING, stun.Class.RESPONSE):
            failures.append(f"{address}: method {message.message_method} class {message.message_class}")
        if message.transaction_id != transaction_id:
            failures.append(f"{address}: transaction id {message.transaction_id.hex()}")
        mapped = message.attributes.get("XOR-MAPPED-ADDRESS")
        if not mapped or (ipaddress.ip_address(mapped[0]), mapped[1]) != (ipaddress.ip_address(address), port):
            failures.append(f"{address}: {message.attributes}")

    # aioice's ICE connectivity check request, read by us value for value.
    request = stun.Message(message_method=stun.Method.BINDING, message_class=stun.Class.REQUEST)
    request.attributes["USERNAME"] = "remote:local"
    request.attributes["PRIORITY"] = 1853824767
    request.attributes["ICE-CONTROLLING"] = 0x932FF9B151263B36
    request.add_message_integrity(b"VOkJxbRl1RmTxUk/WvJxBt")  # adds FINGERPRINT as well
    wire = bytes(request)
    sent = stun.parse_message(wire, integrity_key=b"VOkJxbRl1RmTxUk/WvJxBt")
    want = {
        str(0x0006): b"remote:local".hex(),
        str(0x0024): struct.pack("!I", 1853824767).hex(),
        str(0x802A): struct.pack("!Q", 0x932FF9B151263B36).hex(),
        str(0x0008): sent.attributes["MESSAGE-INTEGRITY"].hex(),
        str(0x8028): struct.pack("!I", sent.attributes["FINGERPRINT"]).hex(),
    }
    got = json.loads(harness("attributes", wire.hex()))
    if got != want:
        failures.append(f"aioice request: {got}, expected {want}")

    # Over UDP: aioice's request to our responder comes back with aioice's own socket address.
    responder = subprocess.Popen([HARNESS, "serve", "127.0.0.1"], stdout=subprocess.PIPE, text=True)
    try:
        port = int(responder.stdout.readline())
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
            client.bind(("127.0.0.1", 0))
            client.settimeout(10)
            for _ in range(3):
                probe = stun.Message(message_method=stun.Method.BINDING, message_class=stun.Class.REQUEST)
                client.sendto(bytes(probe), ("127.0.0.1", port))
                data, origin = client.recvfrom(2048)
                answer = stun.parse_message(data)
                if origin != ("127.0.0.1", port) or answer.transaction_id != probe.transaction_id:
                    failures.append(f"udp: answer from {origin}, id {answer.transaction_id.hex()}")
                if answer.attributes.get("XOR-MAPPED-ADDRESS") != client.getsockname():
                    failures.append(f"udp: {answer.attributes} for {client.getsockname()}")
    finally:
        responder.kill()
        responder.wait()

    for failure in failures:
        print("FAIL", failure)
    sys.exit(1 if failures else 0)


main()
