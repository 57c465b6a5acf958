"""Two aiortc peer connections that cannot reach each other, each in a network namespace of its
own, open a data channel through the TURN relay and exchange 1,000 messages each way.

The relay runs in the test's private namespace on 198.18.0.1; each peer reaches only it, through
a veth pair (198.18.1.0/24 and 198.18.2.0/24), and that namespace forwards nothing, so every packet between
the peers passes through the relay. The peers are given the relay's ICE description.

Each peer has a host and a relayed candidate, and the pair it sends on may use the relay either
way: from its own allocation to the other's host address (the relay counts that as to a peer),
or from its host address into the other's relayed address (counted as to a client), or both.
aioice nominates every pair that succeeds and sends on the last one, so the two peers need not
send on the same pair: under load each may end up sending from its own allocation, and then
nothing but checks reaches a relayed address from outside. Each peer says which pair it sent
on, and the relay's counters must show each direction's messages where that pair puts them.
"""
import asyncio
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

from transport_peer import enter_private_network, skip

SERVER = os.path.join(sys.argv[1], "turn-test-server") if len(sys.argv) > 1 else None
MESSAGES = 1000
WINDOW = 20
TIMEOUT = 60
RELAY = "198.18.0.1"
# What one direction's thousand messages leave at least on a counter that their pair goes
# through (SCTP bundles some, and adds its own).
PACKETS_PER_DIRECTION = 100
BYTES_PER_DIRECTION = MESSAGES * len("message 999")


def selected_pair(pc):
    """The candidate pair the peer sends on: aiortc has no accessor for it, its ICE agent
    (aioice) keeps it per component."""
    connection = pc.sctp.transport.transport._connection
    pair = connection._nominated[1]
    return {"local": pair.local_candidate.type, "local_address": list(pair.local_addr),
            "remote": pair.remote_candidate.type, "remote_address": list(pair.remote_addr)}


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
            write({"ok": ok, "pair": selected_pair(pc)})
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
        # unshare(1) makes the namespace and then runs Python in it, under the same process id:
        # the veth end may only be moved once it is there, or it stays in this namespace.
        ours = os.readlink("/proc/self/ns/net")
        deadline = time.monotonic() + 20
        while os.readlink(f"/proc/{pid}/ns/net") == ours:
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("the peer's network namespace was not made")
            time.sleep(0.01)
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
        run("ip", "addr", "add", f"{RELAY}/32", "dev", "lo")
        relay_log = tempfile.TemporaryFile(mode="w+")
        relay = subprocess.Popen([SERVER, "--listen", RELAY, "--port", "3478", "--tcp-port", "3479",
                                  "--log", "networking::turn_relay=debug"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=relay_log, text=True,
                                 bufsize=1)
        peers = []
        passed = False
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
            outcomes = [offerer.receive(), answerer.receive()]
            # Read while both peers still hold their allocations.
            stats = ask("stats")
            for peer in peers:
                peer.send({})
            facts = f"pairs {[outcome.get('pair') for outcome in outcomes]}, relay stats {stats}"
            for outcome in outcomes:
                self.assertEqual(outcome.get("ok"), True, facts)
            self.assertGreaterEqual(stats["allocations_created"], 1)
            # Each direction's messages pass the relay: sent from the sender's allocation
            # (counted to peers), into the receiver's relayed address (counted to clients), or
            # both; a pair of two host addresses would mean the peers reach each other.
            from_allocation = into_allocation = 0
            for outcome in outcomes:
                pair = outcome["pair"]
                sent_from = pair["local_address"][0] == RELAY
                sent_into = pair["remote_address"][0] == RELAY
                self.assertTrue(sent_from or sent_into, f"a pair that bypasses the relay: {facts}")
                from_allocation += sent_from
                into_allocation += sent_into
            self.assertGreater(stats["packets_to_peers"], PACKETS_PER_DIRECTION * from_allocation, facts)
            self.assertGreater(stats["bytes_to_peers"], BYTES_PER_DIRECTION * from_allocation, facts)
            self.assertGreater(stats["packets_to_clients"], PACKETS_PER_DIRECTION * into_allocation, facts)
            self.assertGreater(stats["bytes_to_clients"], BYTES_PER_DIRECTION * into_allocation, facts)
            passed = True
        finally:
            for peer in peers:
                peer.close()
            relay.stdin.close()
            code = relay.wait(timeout=10)
            relay.stdout.close()
            relay_log.seek(0)
            # Shown when the test failed or the relay did (a sanitizer's report is among them).
            if not passed or code != 0:
                print("relay log:\n" + relay_log.read(), file=sys.stderr)
            relay_log.close()
        self.assertEqual(code, 0, "the relay's exit status (its log is above)")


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
