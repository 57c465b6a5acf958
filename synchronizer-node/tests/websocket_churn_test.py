"""Connect/disconnect churn: 200 clients join, send and drop their connections abruptly, over
and over for a few seconds (and at least three times each, however slow the machine).
Afterwards the node answers as before and keeps nothing of them."""

import asyncio
import json
import time

import websockets

import websocket_peer as peer
from websocket_peer import recv, recv_action

CLIENTS = 200
ISLANDS = [f"churn{i}" for i in range(10)]
SECONDS = 4.0
MIN_ROUNDS = 3


class Churn(peer.PeerTest):
    IP = "127.0.0.85"

    async def test_churn_leaves_nothing_behind(self):
        rounds = 0

        async def churn(number):
            nonlocal rounds
            island = ISLANDS[number % len(ISLANDS)]
            deadline = time.monotonic() + SECONDS
            done = 0
            while done < MIN_ROUNDS or time.monotonic() < deadline:
                client = await websockets.connect(self.server.url, max_size=None)
                await client.send(json.dumps({"action": "JOIN", "args": {"name": island, "user": number}}))
                await recv_action(client, "SYNC", 20)
                await client.send(json.dumps({"action": "SEND", "args": [0, 0, number]}))
                if number % 2:
                    await recv_action(client, "RECV", 20)
                client.transport.abort()
                done += 1
                rounds += 1

        await asyncio.gather(*(churn(n) for n in range(CLIENTS)))
        print(f"{rounds} connections", flush=True)

        client = await self.joined(ISLANDS[0], "after")
        await client.send('{"action":"PING","args":"still here"}')
        self.assertEqual((await recv_action(client, "PONG"))["args"], "still here")
        await client.close()

        for island in ISLANDS:
            self.assertEqual(await self.settled(lambda: self.server.island_clients(island), 0, 30), 0,
                             island)
        self.assertEqual(await self.settled(self.server.connections, 0, 30), 0)
        self.assertEqual(self.server.count(" ERROR "), 0)


if __name__ == "__main__":
    peer.main()
