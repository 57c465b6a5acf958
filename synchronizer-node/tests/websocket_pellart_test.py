"""Pellart clients over the WebSocket endpoint, driven by python3-websockets."""

import asyncio
import json
import re

import websocket_peer as peer
from websocket_peer import recv, recv_action, nothing_arrives

SYNC_OF_FIRST_JOIN = re.compile(
    r'\{"action":"SYNC","args":\{"flags":\{\},"messages":\[\[\d+\.0,4294967281,'
    r'\{"active":1,"joined":\["ann"\],"total":1,"what":"users"\}\]\],'
    r'"reflector":"brenvoskel:transport-server-harness","seq":4294967280,"time":\d+\.0,'
    r'"timeline":"[0-9a-z]{12}","tove":"","url":""\},"id":"fresh"\}')


def seq_after(earlier, later):
    """Sequence numbers wrap at 2^32; `later` follows `earlier` when it is ahead of it."""
    return 0 < (later - earlier) % 2**32 < 2**31


class PellartOverWebSocket(peer.PeerTest):
    IP = "127.0.0.81"

    async def test_first_join_is_answered_with_the_exact_sync(self):
        client = await self.connect()
        await client.send('{"action":"JOIN","args":{"name":"fresh","user":"ann"}}')
        self.assertRegex(await recv(client), SYNC_OF_FIRST_JOIN)
        line = await self.log_line("Protocol detected: PELLART for session fresh from")
        self.assertIn("INFO", line)

    async def test_send_reaches_every_synced_client_in_seq_order_sender_included(self):
        clients = [await self.joined("relay", user) for user in ("a", "b", "c")]
        # The earlier joiners hear of the later joins first.
        await recv_action(clients[0], "RECV")
        await recv_action(clients[0], "RECV")
        await recv_action(clients[1], "RECV")
        per_sender = 20

        async def send_all(client, name):
            for i in range(per_sender):
                await client.send(json.dumps({"action": "SEND", "args": [0, 0, f"{name}{i}"]}))

        await asyncio.gather(send_all(clients[0], "a"), send_all(clients[2], "c"))
        streams = []
        for client in clients:
            stamped = [(await recv_action(client, "RECV"))["args"] for _ in range(2 * per_sender)]
            streams.append(stamped)
            seqs = [entry[1] for entry in stamped]
            self.assertTrue(all(seq_after(x, y) for x, y in zip(seqs, seqs[1:])), seqs)
            texts = [entry[2] for entry in stamped]
            self.assertEqual([t for t in texts if t[0] == "a"], [f"a{i}" for i in range(per_sender)])
            self.assertEqual([t for t in texts if t[0] == "c"], [f"c{i}" for i in range(per_sender)])
        self.assertEqual(streams[0], streams[1])
        self.assertEqual(streams[0], streams[2])

    async def test_ticks_keep_coming_with_the_island_time(self):
        client = await self.connect()
        await client.send('{"action":"JOIN","args":{"name":"ticking","ticks":{"tps":50}}}')
        await recv_action(client, "SYNC")
        times = []
        for _ in range(4):
            message = await recv_action(client, "TICK")
            self.assertEqual(message["id"], "ticking")
            times.append(message["args"])
        self.assertEqual(times, sorted(times))
        self.assertGreater(times[-1], times[0])

    async def test_a_leaving_client_is_announced_to_the_others(self):
        ann = await self.joined("leaving", "ann")
        bob = await self.joined("leaving", "bob")
        await recv_action(ann, "RECV")  # bob's join
        await bob.close()
        left = await recv_action(ann, "RECV")
        self.assertEqual(left["args"][2], {"active": 1, "left": ["bob"], "total": 1, "what": "users"})
        self.assertEqual(left["id"], "leaving")
        self.assertEqual(await self.island_clients("leaving"), 1)

    async def test_ping_and_pulse_are_answered_with_pong(self):
        cases = [
            ('{"action":"PING","args":{"b":1,"a":2}}', '{"action":"PONG","args":{"a":2,"b":1}}'),
            ('{"action":"PULSE","args":[1,2]}', '{"action":"PONG","args":{}}'),
        ]
        client = await self.joined("pings", "p")
        for sent, answer in cases:
            with self.subTest(sent=sent):
                await client.send(sent)
                self.assertEqual(json.dumps(await recv_action(client, "PONG"), separators=(",", ":")),
                                 answer)

    async def test_deciding_message(self):
        # (messages sent in order, the island key the PELLART line names or None for a native
        # connection, the args of the one PONG that comes back)
        cases = [
            (['{"action":"PING"}', '{"action":"JOIN","args":{"name":"other"}}'], "unknown", None),
            (['{"action":"PING","type":"join_session","sessionId":"s"}'], "unknown", None),
            (['{"x":1}', '[1]', '"text"', '{"action":"PING","args":{"name":"late"}}'], "late",
             {"name": "late"}),
            (['{"action":null,"args":{"name":"named"}}', '{"action":"PING"}'], "named", None),
            (['{"action":"PING","args":{"name":7}}'], "unknown", {"name": 7}),
            (['{"type":5}', '{"action":"PING"}'], None, None),
        ]
        for messages, key, pong_args in cases:
            with self.subTest(messages=messages):
                client = await self.connect()
                local = "{}:{}".format(*client.local_address[:2])
                for message in messages:
                    await client.send(message)
                if key is None:
                    await self.log_line(f"Protocol detected: BRENVOSKEL from {local}")
                    await nothing_arrives(client)
                else:
                    await self.log_line(f"Protocol detected: PELLART for session {key} from {local}")
                    self.assertEqual((await recv_action(client, "PONG"))["args"], pong_args)
                    if "JOIN" in messages[-1]:
                        self.assertEqual((await recv_action(client, "SYNC"))["id"], "unknown")
                await client.close()

    async def test_text_that_is_not_json_and_binary_frames_are_ignored(self):
        client = await self.connect()
        await client.send("not json")
        await client.send(b'{"action":"PING"}')
        await client.send('{"action":"PING","args":1}')
        self.assertEqual(await recv(client), '{"action":"PONG","args":1}')
        await nothing_arrives(client)
        local = "{}:{}".format(*client.local_address[:2])
        named = [line for line in self.server.lines() if local in line]
        self.assertFalse([line for line in named if " WARN " in line or " ERROR " in line])

    async def test_a_ping_frame_is_answered_with_its_payload(self):
        client = await self.connect()
        pong = await client.ping(b"abc")
        await asyncio.wait_for(pong, 5)

    async def test_close_and_abrupt_disconnect_remove_the_client(self):
        for ending in ("close", "abort"):
            with self.subTest(ending=ending):
                island = f"ending-{ending}"
                stayer = await self.joined(island, "stays")
                client = await self.joined(island, ending)
                await recv_action(stayer, "RECV")
                local = "{}:{}".format(*client.local_address[:2])
                if ending == "close":
                    await client.close()
                    await self.log_line(f"Client {local} requested close: Some(CloseFrame {{ code: 1000")
                else:
                    client.transport.abort()
                closed = await self.log_line(f"WebSocket connection closed for {local}")
                departure = await self.log_line(f"PELLART DISCONNECT: session={island[:8]} peer={local}")
                lines = self.server.lines()
                self.assertLess(lines.index(departure), lines.index(closed))
                self.assertEqual(await self.island_clients(island), 1)
                await recv_action(stayer, "RECV")  # the departure
                await stayer.close()
                self.assertEqual(await self.settled(lambda: self.server.island_clients(island), 0), 0)


if __name__ == "__main__":
    peer.main()
