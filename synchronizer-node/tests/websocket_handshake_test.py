"""Connections that are not WebSocket clients: they fail the handshake and leave no trace."""

import asyncio

import websocket_peer as peer


class Handshake(peer.PeerTest):
    IP = "127.0.0.84"

    async def test_plain_http_fails_the_handshake(self):
        reader, writer = await asyncio.open_connection(self.IP, peer.PORT)
        local = "{}:{}".format(*writer.get_extra_info("sockname")[:2])
        writer.write(b"GET /ws HTTP/1.1\r\nHost: node\r\n\r\n")
        await writer.drain()
        status = await asyncio.wait_for(reader.readline(), 5)
        self.assertTrue(status.startswith(b"HTTP/1.1 400"), status)
        writer.close()
        await self.log_line(f"Synchronizer WebSocket connection from {local}")
        error = await self.log_line("Synchronizer WebSocket handshake failed: ")
        self.assertIn(" ERROR ", error)
        # A later client gets through, and the failed one was never recorded.
        client = await self.connect()
        await client.send('{"action":"PING"}')
        await peer.recv(client)
        self.assertEqual(await self.connections(), 1)
        await client.close()
        self.assertEqual(await self.settled(self.server.connections, 0), 0)
        named = [line for line in self.server.lines() if local in line]
        self.assertEqual(len(named), 1, named)


if __name__ == "__main__":
    peer.main()
