"""Measures the transport server's resident memory per idle WebSocket connection (a report, not
a test; CTest does not run it):

    /usr/bin/python3 websocket_idle_memory.py NODE HARNESS [CONNECTIONS]

Opens CONNECTIONS (default 10000) plain WebSocket connections from this process to the
harness, another process, and reads the harness's VmRSS: after start-up, once every connection
is established, and once every connection has also exchanged one message (PING and PONG) and
gone idle again. The heap figure is malloc's own count of bytes in use.
"""

import os
import socket
import sys
import time

import websocket_peer as peer

IP = "127.0.0.89"
HANDSHAKE = (b"GET /ws HTTP/1.1\r\nHost: node\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")


def masked_text(payload):
    mask = os.urandom(4)
    body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return bytes([0x81, 0x80 | len(payload)]) + mask + body


def read_until(sock, marker):
    data = b""
    while marker not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise RuntimeError("connection closed")
        data += chunk
    return data


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def settle(pid):
    """The RSS once it has stopped moving."""
    last = rss_kib(pid)
    while True:
        time.sleep(1)
        now = rss_kib(pid)
        if now == last:
            return now
        last = now


def main():
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 10000
    server = peer.Server(IP, log_filter="off")
    pid = server._process.pid
    base = settle(pid)
    heap_base = int(server.query("heap").split()[1])
    clients = []
    for _ in range(count):
        sock = socket.create_connection((IP, peer.PORT))
        sock.sendall(HANDSHAKE)
        read_until(sock, b"\r\n\r\n")
        clients.append(sock)
    assert server.settle(server.connections, count, 60) == count
    connected = settle(pid)
    heap_connected = int(server.query("heap").split()[1])
    for sock in clients:
        sock.sendall(masked_text(b'{"action":"PING","args":1}'))
    for sock in clients:
        read_until(sock, b"PONG")
    used = settle(pid)
    per = lambda kib: (kib - base) * 1024 / count
    print(f"{count} connections; harness RSS {base} KiB at start")
    print(f"connected and idle:           {connected} KiB, {per(connected):.0f} bytes per connection"
          f" ({(heap_connected - heap_base) / count:.0f} bytes of heap in use)")
    print(f"idle after one message each:  {used} KiB, {per(used):.0f} bytes per connection")
    for sock in clients:
        sock.close()
    server.stop()


if __name__ == "__main__":
    main()
