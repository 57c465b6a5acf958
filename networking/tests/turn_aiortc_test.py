"""Two aiortc peer connections that cannot reach each other, each in a network namespace of its
own, open a data channel through the TURN relay and exchange 1,000 messages each way.

The relay runs in the test's private namespace on 198.18.0.1; each peer reaches only it, through
a veth pair (198.18.1.0/24 and 198.18.2.0/24), and that namespace forwards nothing, so every packet between
the peers passes through the relay. The peers are given the relay's ICE description.
"""
import asyncio
import json
import os
import subprocess
import sys
import unittest

from transport_peer import enter_private_network, skip

SERVER = os.path.join(sys.argv[1], "turn-test-server") if len(sys.argv) > 1 else None
MESSAGES = 1000
WINDOW = 20
TIMEOUT = 60


def peer_main(role):
    """One peer, in its own namespace: its ICE description and the other's SDP on standard input,
    its SDP and the outcome on standard output."""
    from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription

    def read():
        return json.loads(sys.stdin.readline())

    def write(value):
        print(json.dumps(value), flush=True)

    async def run():
        ice = read()
        servers = [RTCIceServer(urls=ice["turn_urls"][0], username=ice["username"], credential=ice["credential"])]
        pc = RTCPeerConnection(RTCConfiguration(iceServers=servers))
        done = asyncio.get_running_loop().create_future()
        try:
            if role == "offer":
                channel = pc.createDataChannel("through-the-relay")
                echoes = []

                sent = 0

                def send_next():
                    nonlocal sent
                    channel.send(f"message {sent}")
                    sent += 1

                # A window of messages in flight, each echo letting the next go: a burst of a
                # thousand overflows the UDP buffers of peers on busy cores, and SCTP's backed-off
                # retransmissions then outlast the test.
                @channel.on("open")
                def on_open():
                    for _ in range(WINDOW):
                        send_next()

                @channel.on("message")
                def on_message(message):
                    echoes.append(message)
                    if sent < MESSAGES:
                        send_next()
                    if len(echoes) == MESSAGES and not done.done():
                        done.set_result(echoes == [f"echo message {i}" for i in range(MESSAGES)])

                await pc.setLocalDescription(await pc.createOffer())
                write({"sdp": pc.localDescription.sdp, "type": pc.localDescription.type})
                answer = read()
                await pc.setRemoteDescription(RTCSessionDescription(sdp=answer["sdp"], type=answer["type"]))
            else:
                @pc.on("datachannel")
                def on_datachannel(channel):
                    @channel.on("message")
                    def on_message(message):
                        channel.send("echo " + message)
                        if message == f"message {MESSAGES - 1}" and not done.done():
                            done.set_result(True)

                offer = read()
                await pc.setRemoteDescription(RTCSessionDescription(sdp=offer["sdp"], type=offer["type"]))
                await pc.setLocalDescription(await pc.createAnswer())
                write({"sdp": pc.localDescription.sdp, "type": pc.localDescription.type})
            ok = await asyncio.wait_for(done, TIMEOUT)
            write({"ok": ok})
            read()  # the parent says when both are done, so neither closes under the other
        finally:
            await pc.close()

    asyncio.run(run())


def run(*command, check=True):
    return subprocess.run(command, check=check, capture_output=True, text=True)


class Peer:
    """A peer process in a namespace of its own, joined to this one by a veth pair."""

    def __init__(self, role, subnet):
        self.process = subprocess.Popen(
            ["unshare", "-n", sys.executable, os.path.abspath(__file__), sys.argv[1], "--peer", role],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        pid = str(self.process.pid)
        here, there = f"vt{subnet}a", f"vt{subnet}b"
        run("ip", "link", "add", here, "type", "veth", "peer", "name", there)
        run("ip", "link", "set", there, "netns", pid)
        run("ip", "addr", "add", f"198.18.{subnet}.1/24", "dev", here)
        run("ip", "link", "set", here, "up")
        inside = ("nsenter", "-t", pid, "-n")
        run(*inside, "ip", "link", "set", "lo", "up")
        run(*inside, "ip", "addr", "add", f"198.18.{subnet}.2/24", "dev", there)
        run(*inside, "ip", "link", "set", there, "up")
        run(*inside, "ip", "route", "add", "default", "via", f"198.18.{subnet}.1")

    def send(self, value):
        self.process.stdin.write(json.dumps(value) + "\n")

    def receive(self):
        line = self.process.stdout.readline()
        if not line:
            raise AssertionError("a peer ended early")
        return json.loads(line)

    def close(self):
        try:
            self.process.stdin.close()
            self.process.wait(timeout=20)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            self.process.stdout.close()


class TurnAiortcTest(unittest.TestCase):
    def test_data_channel_through_the_relay(self):
        # The relay's address is neither peer's side: both reach it through their default
        # routes. (Bound to the unspecified address, a UDP answer would leave from the address of
        # the route back, which a client that sent to another one drops.)
        run("ip", "addr", "add", "198.18.0.1/32", "dev", "lo")
        relay = subprocess.Popen([SERVER, "--listen", "198.18.0.1", "--port", "3478", "--tcp-port", "3479"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        peers = []
        try:
            json.loads(relay.stdout.readline())

            def ask(command):
                relay.stdin.write(command + "\n")
                return json.loads(relay.stdout.readline())

            peers = [Peer("offer", 1), Peer("answer", 2)]
            offerer, answerer = peers
            offerer.send(ask("ice offerer"))
            answerer.send(ask("ice answerer"))
            answerer.send(offerer.receive())
            offerer.send(answerer.receive())
            self.assertEqual(offerer.receive(), {"ok": True})
            self.assertEqual(answerer.receive(), {"ok": True})
            for peer in peers:
                peer.send({})
            stats = ask("stats")
            self.assertGreaterEqual(stats["allocations_created"], 1)
            # Every message and its echo passed the relay (SCTP bundles some, and adds its own).
            self.assertGreater(stats["packets_to_peers"], 100)
            self.assertGreater(stats["packets_to_clients"], 100)
            self.assertGreater(stats["bytes_to_peers"], MESSAGES * len("message 999"))
        finally:
            for peer in peers:
                peer.close()
            relay.stdin.close()
            relay.wait(timeout=10)
            relay.stdout.close()


if __name__ == "__main__":
    if len(sys.argv) > 3 and sys.argv[2] == "--peer":
        peer_main(sys.argv[3])
        sys.exit(0)
    if SERVER is None or not os.path.exists(SERVER):
        print("usage: turn_aiortc_test.py NETWORKING_BUILD_DIR", file=sys.stderr)
        sys.exit(2)
    try:
        import aiortc  # noqa: F401
    except ImportError as error:
        skip(f"aiortc is not installed for /usr/bin/python3 ({error})")
    enter_private_network()
    unittest.main(argv=sys.argv[:1], verbosity=2)
