"""An aiortc answerer behind the node's signalling exchange, for the WebRTC transport tests.

Usage: webrtc_aiortc_peer.py IP PORT

POST /signal takes {"type":"offer","session_id","client_id","sdp","ice_candidates"} and answers
{"success","sdp","ice_candidates","error"} as the node does. With ?refuse=TEXT it answers
success false with TEXT as the error.

On every data channel it echoes each message as it came (binary as binary, text as text),
except messages whose transport record carries a command payload:
  "!text"          the same bytes come back marked as text
  "!garbage"       three bytes that are no record come back, then the message itself
  "!close:N"       N records (ids 1..N, payload "drain") come back, then the channel closes
  "!flood:N:SIZE"  N records of SIZE payload bytes come back as fast as aiortc sends them
  "!pour:S:SIZE"   for S seconds, records of SIZE payload bytes (ids 1, 2, ...) go out as fast
                   as the channel takes them (at most 1 MiB waiting in it), then one with id 0
                   and the payload "!end:N", N the number sent; "poured N" on standard output
  "!sink..."       nothing comes back
Events go to standard output, one line each: "listening", "open LABEL", "closed LABEL".
"""
import asyncio
import struct
import sys


def record(identifier, payload):
    """A transport record: id, payload length and bytes, time text length and text."""
    time_text = b"2024-01-02T03:04:05Z"
    return (struct.pack("<QQ", identifier, len(payload)) + payload
            + struct.pack("<Q", len(time_text)) + time_text)


def payload_of(message):
    if len(message) < 16:
        return None
    (length,) = struct.unpack_from("<Q", message, 8)
    return bytes(message[16:16 + length])


def say(line):
    print(line, flush=True)


async def close_when_sent(channel):
    """aiortc drops what it has not yet handed to SCTP when a channel closes: hand it all first,
    and close only once the association has seen all of it acknowledged."""
    sctp = channel.transport
    while (channel.bufferedAmount > 0 or getattr(sctp, "_outbound_queue", None)
           or getattr(sctp, "_sent_queue", None)):
        await asyncio.sleep(0.005)
    channel.close()


async def pour(channel, seconds, size):
    """Sends for `seconds` whenever the channel holds less than 1 MiB: a sender as fast as the
    receiving side lets it be."""
    loop = asyncio.get_running_loop()
    body = b"p" * size
    room = asyncio.Event()
    channel.bufferedAmountLowThreshold = 256 * 1024

    @channel.on("bufferedamountlow")
    def on_low():
        room.set()

    end = loop.time() + seconds
    count = 0
    while loop.time() < end and channel.readyState == "open":
        if channel.bufferedAmount > 1024 * 1024:
            room.clear()
            try:
                await asyncio.wait_for(room.wait(), max(0.001, end - loop.time()))
            except asyncio.TimeoutError:
                break
            continue
        count += 1
        channel.send(record(count, body))
        if count % 64 == 0:
            await asyncio.sleep(0)
    channel.send(record(0, b"!end:%d" % count))
    say(f"poured {count}")


def watch(channel):
    say(f"open {channel.label}")

    @channel.on("close")
    def on_close():
        say(f"closed {channel.label}")

    @channel.on("message")
    def on_message(message):
        data = message.encode() if isinstance(message, str) else message
        payload = payload_of(data) or b""
        if payload == b"!text":
            channel.send(data.decode())
        elif payload == b"!garbage":
            channel.send(b"\x01\x02\x03")
            channel.send(data)
        elif payload.startswith(b"!close:"):
            for i in range(int(payload[7:])):
                channel.send(record(i + 1, b"drain"))
            asyncio.ensure_future(close_when_sent(channel))
        elif payload.startswith(b"!pour:"):
            seconds, size = (int(x) for x in payload[6:].split(b":"))
            asyncio.ensure_future(pour(channel, seconds, size))
        elif payload.startswith(b"!sink"):
            pass
        elif payload.startswith(b"!flood:"):
            count, size = (int(x) for x in payload[7:].split(b":"))
            body = b"f" * size
            for i in range(count):
                channel.send(record(i + 1, body))
        else:
            channel.send(message)


async def main(address, port):
    from aiohttp import web
    from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

    peers = set()

    async def signal(request):
        offer = await request.json()
        refusal = request.query.get("refuse")
        if refusal is not None:
            return web.json_response(
                {"success": False, "sdp": None, "ice_candidates": [], "error": refusal})
        peer = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        peers.add(peer)
        peer.on("datachannel", watch)
        await peer.setRemoteDescription(RTCSessionDescription(offer["sdp"], "offer"))
        await peer.setLocalDescription(await peer.createAnswer())
        return web.json_response({"success": True, "sdp": peer.localDescription.sdp,
                                  "ice_candidates": [], "error": None})

    app = web.Application()
    app.router.add_post("/signal", signal)
    runner = web.AppRunner(app)
    await runner.setup()
    await web.TCPSite(runner, address, port).start()
    say("listening")
    await asyncio.Event().wait()


def end_with_parent():
    """A test that crashes leaves no peer behind: the kernel ends us with it."""
    import ctypes
    import signal
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


if __name__ == "__main__":
    end_with_parent()
    try:
        import aiohttp  # noqa: F401
        import aiortc  # noqa: F401
    except ImportError as missing:
        say(f"missing {missing.name}")
        sys.exit(77)
    asyncio.run(main(sys.argv[1], int(sys.argv[2])))
