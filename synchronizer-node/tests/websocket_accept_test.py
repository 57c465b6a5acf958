"""The WebSocket endpoint outlives a failed accept: with every file descriptor in use the
node cannot accept, and once connections end it accepts again."""

import asyncio
import json
import resource
import socket
import unittest

import websockets

import websocket_peer as peer

IP = "127.0.0.86"
DESCRIPTORS = 48


def few_descriptors():
    resource.setrlimit(resource.RLIMIT_NOFILE, (DESCRIPTORS, DESCRIPTORS))


class AcceptFailure(unittest.IsolatedAsyncioTestCase):
    async def test_accepting_resumes_once_descriptors_are_free(self):
        server = peer.Server(IP, preexec_fn=few_descriptors)
        self.addCleanup(server.stop)
        # More connections than the node has descriptors for; the kernel queues the rest.
        crowd = [socket.create_connection((IP, peer.PORT)) for _ in range(DESCRIPTORS + 16)]
        warning = await asyncio.to_thread(server.wait_for, "Synchronizer WebSocket accept failed: ")
        self.assertIn("Too many open files", warning)
        for connection in crowd:
            connection.close()
        try:
            client = await websockets.connect(server.url, open_timeout=15)
        except OSError as error:
            raise AssertionError(f"{error}; the node's log:\n" + "\n".join(server.lines()))
        await client.send('{"action":"PING","args":"back"}')
        self.assertEqual(json.loads(await peer.recv(client))["args"], "back")
        await client.close()


if __name__ == "__main__":
    peer.main()
