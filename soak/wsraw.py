"""A WebSocket client written by hand on asyncio streams, for what a library client will not
do: frames that break the rules, handshakes that stop half way, readers that never read."""

import asyncio
import base64
import os
import socket
import struct

TEXT, BINARY, CLOSE, PING, PONG, CONTINUATION = 1, 2, 8, 9, 10, 0


def frame(opcode, payload=b"", fin=True, mask=True, rsv=0, length=None):
    """One client frame. `length` overrides the payload length written in the header."""
    if isinstance(payload, str):
        payload = payload.encode()
    size = len(payload) if length is None else length
    head = bytearray([(0x80 if fin else 0) | (rsv << 4) | opcode])
    mask_bit = 0x80 if mask else 0
    if size < 126:
        head.append(mask_bit | size)
    elif size <= 0xFFFF:
        head.append(mask_bit | 126)
        head += struct.pack("!H", size)
    else:
        head.append(mask_bit | 127)
        head += struct.pack("!Q", size)
    if not mask:
        return bytes(head) + payload
    key = os.urandom(4)
    head += key
    return bytes(head) + _masked(payload, key)


def _masked(payload, key):
    if not payload:
        return b""
    repeated = (key * (len(payload) // 4 + 1))[: len(payload)]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(repeated, "big")).to_bytes(
        len(payload), "big")


def handshake_request(host, port, key=None):
    key = key or base64.b64encode(os.urandom(16)).decode()
    return (f"GET /ws HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
            f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
            f"Sec-WebSocket-Version: 13\r\n\r\n").encode()


class RawClient:
    """One TCP connection to the WebSocket endpoint. `receive_buffer` shrinks the socket's
    receive buffer before connecting, for a reader that lets the node's writes back up."""

    def __init__(self, reader, writer):
        self.reader = reader
        self.writer = writer
        self._pending = b""

    @classmethod
    async def connect(cls, host, port, receive_buffer=None, limit=1 << 16):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        sock.setblocking(False)
        await asyncio.get_running_loop().sock_connect(sock, (host, port))
        reader, writer = await asyncio.open_connection(sock=sock, limit=limit)
        return cls(reader, writer)

    @classmethod
    async def open(cls, host, port, timeout=10, **options):
        """Connected and through the opening handshake."""
        client = await cls.connect(host, port, **options)
        try:
            await client.handshake(host, port, timeout)
        except BaseException:
            client.abort()
            raise
        return client

    async def handshake(self, host, port, timeout=10):
        self.writer.write(handshake_request(host, port))
        head = await asyncio.wait_for(self.reader.readuntil(b"\r\n\r\n"), timeout)
        if not head.startswith(b"HTTP/1.1 101"):
            raise ConnectionError(f"handshake refused: {head[:80]!r}")

    def send(self, data):
        self.writer.write(data)

    async def drain(self):
        await self.writer.drain()

    async def send_text(self, text):
        self.writer.write(frame(TEXT, text))
        await self.writer.drain()

    async def read_frame(self, timeout):
        """(fin, opcode, payload) of the next server frame; None at the end of the stream."""
        try:
            head = await asyncio.wait_for(self.reader.readexactly(2), timeout)
        except asyncio.IncompleteReadError:
            return None
        size = head[1] & 0x7F
        if size == 126:
            (size,) = struct.unpack("!H", await self.reader.readexactly(2))
        elif size == 127:
            (size,) = struct.unpack("!Q", await self.reader.readexactly(8))
        if head[1] & 0x80:
            raise ConnectionError("the server masked a frame")
        payload = await self.reader.readexactly(size)
        return bool(head[0] & 0x80), head[0] & 0x0F, payload

    async def read_message(self, timeout):
        """(opcode, payload) of the next whole message or control frame; None at the end."""
        parts, first = [], None
        while True:
            got = await self.read_frame(timeout)
            if got is None:
                return None
            fin, opcode, payload = got
            if opcode >= CLOSE:
                return opcode, payload
            if first is None:
                first = opcode
            parts.append(payload)
            if fin:
                return first, b"".join(parts)

    async def closed_by_peer(self, timeout):
        """Whether the node ends the connection within `timeout` seconds (after any frames it
        sends first, a Close among them)."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        try:
            while True:
                left = deadline - loop.time()
                if left <= 0:
                    return False
                data = await asyncio.wait_for(self.reader.read(65536), left)
                if not data:
                    return True
        except asyncio.TimeoutError:
            return False
        except (ConnectionError, OSError):
            return True

    def abort(self):
        """Gone at once: a reset, no Close frame, no FIN."""
        transport = self.writer.transport
        if transport is not None and not transport.is_closing():
            sock = transport.get_extra_info("socket")
            if sock is not None:
                try:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                except OSError:
                    pass
            transport.abort()
