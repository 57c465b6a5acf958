"""A short soak of the TURN/STUN relay: rounds of a few hundred aioice allocations that are made,
refreshed, carry traffic through channels to a peer, and then end, half of them deleted by their
client and half abandoned to expire; checked after every round that the relay holds no
allocation any more and at the end that its resident memory has come back near where it stood
after the first round.

    /usr/bin/python3 soak/turn_soak.py --server build/networking/turn-test-server [--rounds 4]

It runs in a network namespace of its own (loopback only). Exit status 0 when every check held.
"""
import argparse
import asyncio
import json
import os
import shutil
import subprocess
import sys

import aioice.turn as turn
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from private_network import enter_private_network  # noqa: E402

LIFETIME = 6  # seconds: aioice refreshes at 5/6 of it
ALLOCATIONS = 300
DATAGRAMS = 20


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Relay:
    def __init__(self, server):
        self.process = subprocess.Popen(
            [server, "--listen", "127.0.0.1", "--allow-loopback", "--per-user", str(ALLOCATIONS * 2),
             "--lifetime", str(LIFETIME)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.ice = json.loads(self.process.stdout.readline())["ice"]

    def ask(self, command):
        self.process.stdin.write(command + "\n")
        return json.loads(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)


class Counter(asyncio.DatagramProtocol):
    def __init__(self):
        self.received = 0

    def datagram_received(self, data, addr):
        self.received += 1


async def one_round(relay, peer_address, counter):
    async def allocation(i):
        transport, _ = await turn.create_turn_endpoint(
            asyncio.DatagramProtocol, server_addr=("127.0.0.1", 3478), username=relay.ice["username"],
            password=relay.ice["credential"], lifetime=LIFETIME)
        return transport

    transports = await asyncio.gather(*(allocation(i) for i in range(ALLOCATIONS)))
    # Traffic across at least one refresh.
    for _ in range(2):
        for transport in transports:
            for k in range(DATAGRAMS // 2):
                transport.sendto(b"soak %d" % k, peer_address)
            await asyncio.sleep(0.002)  # paced, so the peer's socket buffer keeps up
        await asyncio.sleep(LIFETIME * 5 / 6 + 0.5)
    # Half deleted by their clients, half abandoned to expire.
    for i, transport in enumerate(transports):
        if i % 2 == 0:
            transport.close()
        else:
            inner = transport._TurnTransport__inner_protocol
            if inner.refresh_handle:
                inner.refresh_handle.cancel()
            inner.transport.close()
    await asyncio.sleep(LIFETIME + 2)


async def soak(relay, rounds):
    loop = asyncio.get_running_loop()
    # Not on the relay's own address, where it relays only to other allocations.
    peer, counter = await loop.create_datagram_endpoint(Counter, local_addr=("127.0.0.2", 0))
    failures = []
    warm = None
    try:
        for number in range(1, rounds + 1):
            await one_round(relay, peer.get_extra_info("sockname"), counter)
            stats = relay.ask("stats")
            rss = resident_kib(relay.process.pid)
            warm = warm or rss
            print(f"round {number}: created {stats['allocations_created']}, active {stats['active_allocations']}, "
                  f"to peers {stats['packets_to_peers']}, peer got {counter.received}, resident {rss} KiB",
                  flush=True)
            if stats["active_allocations"] != 0 or stats["health"]["active_allocations"] != 0:
                failures.append(f"round {number}: {stats['active_allocations']} allocations left")
            if stats["allocations_created"] != number * ALLOCATIONS:
                failures.append(f"round {number}: {stats['allocations_created']} allocations made")
        if counter.received < rounds * ALLOCATIONS * DATAGRAMS * 0.9:
            failures.append(f"the peer got {counter.received} datagrams")
        rss = resident_kib(relay.process.pid)
        if rss > warm * 1.25 + 2048:
            failures.append(f"resident size {warm} KiB after the first round, {rss} KiB at the end")
    finally:
        peer.close()
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--rounds", type=int, default=4)
    args = parser.parse_args()
    enter_private_network("TURN_SOAK_NETWORK", on_failure="fail")
    relay = Relay(os.path.abspath(args.server))
    try:
        failures = asyncio.run(soak(relay, args.rounds))
    finally:
        relay.close()
    for failure in failures:
        print("FAIL", failure)
    print("turn soak:", "failed" if failures else "passed")
    sys.exit(1 if failures else 0)


main()
