"""The node's own Ping: payload 0x2A, 30 s after set-up, whatever the client does. This test
waits those 30 s; CTest runs it alongside the others."""

import asyncio
import time

import websockets
from websockets.frames import OP_PING
from websockets.legacy.client import WebSocketClientProtocol

import websocket_peer as peer


class PingRecorder(WebSocketClientProtocol):
    """Notes the time and payload of every Ping the server sends (and answers it as usual)."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.node_pings = asyncio.Queue()

    async def read_frame(self, max_size):
        frame = await super().read_frame(max_size)
        if frame.opcode == OP_PING:
            self.node_pings.put_nowait((time.monotonic(), frame.data))
        return frame


class NodePing(peer.PeerTest):
    IP = "127.0.0.83"

    async def test_ping_with_payload_0x2a_thirty_seconds_after_set_up(self):
        client = await self.connect(create_protocol=PingRecorder, ping_interval=None)
        set_up = time.monotonic()
        # Traffic does not move the schedule.
        for _ in range(5):
            await client.send('{"action":"PULSE"}')
            await peer.recv(client)
        at, payload = await asyncio.wait_for(client.node_pings.get(), 40)
        self.assertEqual(payload, b"\x2a")
        self.assertGreater(at - set_up, 29.0)
        self.assertLess(at - set_up, 32.0)
        self.assertTrue(client.node_pings.empty())
        self.assertEqual(client.state, websockets.protocol.State.OPEN)


if __name__ == "__main__":
    peer.main()
