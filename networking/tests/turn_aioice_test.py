"""The TURN/STUN relay against aioice, an independent ICE agent: its STUN client learns its own
address from the relay, and two aioice connections restricted to relayed candidates, given the
relay's ICE description, exchange data through it over UDP and over TCP.

Runs in a network namespace of its own (loopback only), with the relay on 127.0.0.1 and its
test setting that lets it relay to loopback peers.
"""
import asyncio
import json
import os
import subprocess
import sys
import unittest
from urllib.parse import urlparse

from transport_peer import enter_private_network, skip

try:
    import aioice
    from aioice import stun
    from aioice.ice import StunProtocol, TransportPolicy
except ImportError as error:
    skip(f"aioice is not installed for /usr/bin/python3 ({error})")

SERVER = os.path.join(sys.argv[1], "turn-test-server") if len(sys.argv) > 1 else None
TIMEOUT = 20


class Relay:
    """turn-test-server in the background: its first line, then one command at a time."""

    def __init__(self, *args):
        self.process = subprocess.Popen(
            [SERVER, "--listen", "127.0.0.1", "--port", "3478", "--tcp-port", "3479", "--allow-loopback", *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.info = json.loads(self.process.stdout.readline())

    def ask(self, command):
        self.process.stdin.write(command + "\n")
        return json.loads(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=10)
        finally:
            if self.process.poll() is None:
                self.process.kill()
            self.process.stdout.close()
        return self.process.returncode


def turn_server(ice, transport):
    for url in ice["turn_urls"]:
        if url.endswith("?transport=" + transport):
            parsed = urlparse(url.replace("turn:", "turn://", 1))
            return parsed.hostname, parsed.port
    raise AssertionError(f"no {transport} URL in {ice}")


class TurnAioiceTest(unittest.TestCase):
    def setUp(self):
        self.relay = Relay()

    def tearDown(self):
        self.assertEqual(self.relay.close(), 0)

    def test_stun_binding_gives_the_server_reflexive_address(self):
        async def run():
            url = urlparse(self.relay.info["ice"]["stun_urls"][0].replace("stun:", "stun://", 1))
            loop = asyncio.get_running_loop()
            owner = aioice.Connection(ice_controlling=True)
            transport, protocol = await loop.create_datagram_endpoint(
                lambda: StunProtocol(owner), local_addr=("127.0.0.1", 0))
            try:
                request = stun.Message(message_method=stun.Method.BINDING, message_class=stun.Class.REQUEST)
                response, origin = await asyncio.wait_for(protocol.request(request, (url.hostname, url.port)), TIMEOUT)
                self.assertEqual(origin, (url.hostname, url.port))
                self.assertEqual(response.attributes["XOR-MAPPED-ADDRESS"], transport.get_extra_info("sockname"))
            finally:
                transport.close()
                await owner.close()

        asyncio.run(run())

    def exchange_through_relay(self, transport):
        async def run():
            connections = []
            for controlling in (True, False):
                ice = self.relay.ask(f"ice peer-{transport}-{controlling}")
                connections.append(aioice.Connection(
                    ice_controlling=controlling, turn_server=turn_server(ice, transport),
                    turn_username=ice["username"], turn_password=ice["credential"], turn_transport=transport,
                    transport_policy=TransportPolicy.RELAY, use_ipv6=False))
            a, b = connections
            try:
                await asyncio.wait_for(asyncio.gather(a.gather_candidates(), b.gather_candidates()), TIMEOUT)
                for local, remote in ((a, b), (b, a)):
                    self.assertTrue(local.local_candidates)
                    self.assertEqual({c.type for c in local.local_candidates}, {"relay"})
                    for candidate in local.local_candidates:
                        await remote.add_remote_candidate(candidate)
                    await remote.add_remote_candidate(None)
                    remote.remote_username = local.local_username
                    remote.remote_password = local.local_password
                await asyncio.wait_for(asyncio.gather(a.connect(), b.connect()), TIMEOUT)
                for i in range(20):
                    await a.send(b"to b %d" % i)
                    self.assertEqual(await asyncio.wait_for(b.recv(), TIMEOUT), b"to b %d" % i)
                    await b.send(b"to a %d" % i)
                    self.assertEqual(await asyncio.wait_for(a.recv(), TIMEOUT), b"to a %d" % i)
            finally:
                await a.close()
                await b.close()

        asyncio.run(run())
        stats = self.relay.ask("stats")
        self.assertEqual(stats["allocations_created"], 2)
        self.assertGreaterEqual(stats["packets_to_peers"], 40)
        self.assertGreaterEqual(stats["packets_to_clients"], 40)

    def test_data_through_the_relay_over_udp(self):
        self.exchange_through_relay("udp")

    def test_data_through_the_relay_over_tcp(self):
        self.exchange_through_relay("tcp")


if __name__ == "__main__":
    if SERVER is None or not os.path.exists(SERVER):
        print("usage: turn_aioice_test.py NETWORKING_BUILD_DIR", file=sys.stderr)
        sys.exit(2)
    enter_private_network()
    unittest.main(argv=sys.argv[:1], verbosity=2)
