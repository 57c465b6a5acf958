"""Native session clients over the WebSocket endpoint, driven by python3-websockets."""

import json

import websocket_peer as peer
from websocket_peer import recv, nothing_arrives


def patch(session, path, value):
    return json.dumps({"type": "state_patch", "sessionId": session, "path": path, "value": value})


class NativeOverWebSocket(peer.PeerTest):
    IP = "127.0.0.82"
    LOG_FILTER = "synchronizer_node::transport_server=debug"

    async def native(self, session):
        """A native client that has joined `session` and read its initial state."""
        client = await self.connect()
        await client.send(json.dumps({"type": "join_session", "sessionId": session}))
        update = json.loads(await recv(client))
        self.assertEqual(update["type"], "state_update")
        return client

    async def test_join_session_answers_with_the_whole_state(self):
        writer = await self.native("whole")
        await writer.send(patch("whole", "b", {"z": 1, "y": [1.5, None]}))
        await recv(writer)
        await writer.send(patch("whole", "B", None))
        await recv(writer)
        client = await self.connect()
        await client.send('{"type":"join_session","sessionId":"whole"}')
        self.assertEqual(await recv(client),
                         '{"sessionId":"whole","state":{"B":null,"b":{"y":[1.5,null],"z":1}},'
                         '"type":"state_update"}')
        local = "{}:{}".format(*client.local_address[:2])
        await self.log_line(f"Client {local} joining session whole")

    async def test_a_patch_reaches_every_connection_that_is_not_pellart(self):
        sender = await self.native("fan-a")
        same_session = await self.native("fan-a")
        other_session = await self.native("fan-b")
        undecided = await self.connect()
        await undecided.send('{"neither":1}')
        pellart = await self.connect()
        await pellart.send('{"action":"PING"}')
        self.assertEqual(json.loads(await recv(pellart))["action"], "PONG")

        await sender.send(patch("fan-a", "k", 1))
        expected = '{"sessionId":"fan-a","state":{"k":1},"type":"state_update"}'
        for client in (sender, same_session, other_session, undecided):
            self.assertEqual(await recv(client), expected)
        await nothing_arrives(pellart)

    async def test_messages_that_are_ignored(self):
        client = await self.native("ignored")
        cases = [
            '{"type":"join_session","sessionId":5}',
            '{"type":"join_session"}',
            '{"type":"state_patch","sessionId":"ignored","path":"p"}',
            '{"type":"state_patch","sessionId":"ignored","value":1}',
            '{"type":"state_patch","sessionId":"never-joined","path":"p","value":1}',
            '{"type":7}',
            '{"action":"PING"}',
            '{"type":"other_kind"}',
        ]
        for message in cases:
            await client.send(message)
        await nothing_arrives(client)
        await self.log_line("Unknown Brenvoskel message type: other_kind")
        # A null value is a value.
        await client.send(patch("ignored", "p", None))
        self.assertEqual(await recv(client), '{"sessionId":"ignored","state":{"p":null},"type":"state_update"}')


if __name__ == "__main__":
    peer.main()
