"""An aiortc peer offers a data channel, takes the node's answer and opens the channel."""
import asyncio
import sys

import webrtc_peer_harness as harness

LABEL = "aiortc-channel"
# A line break in the client id must reach the log escaped, not as a second line.
CLIENT_ID = "aiortc\nforged line"


async def exchange(server, failures):
    from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

    peer = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    try:
        channel = peer.createDataChannel(LABEL)
        opened = asyncio.Event()
        channel.on("open", opened.set)
        await peer.setLocalDescription(await peer.createOffer())
        offer = {"type": "offer", "session_id": "session-1", "client_id": CLIENT_ID,
                 "sdp": peer.localDescription.sdp}
        sdp = harness.check_answer(failures, *await asyncio.to_thread(server.post, offer))
        if sdp is None:
            return
        await peer.setRemoteDescription(RTCSessionDescription(sdp, "answer"))
        try:
            await asyncio.wait_for(opened.wait(), 15)
        except asyncio.TimeoutError:
            failures.append(f"the data channel did not open (ICE {peer.iceConnectionState})")
    finally:
        await peer.close()


def main():
    harness.enter_private_network()
    try:
        import aiortc  # noqa: F401
    except ImportError:
        harness.skip(f"aiortc is not installed for {sys.executable} (Debian's python3-aiortc)")

    failures = []
    server = harness.SignalingServer(sys.argv[1])
    try:
        asyncio.run(exchange(server, failures))
        if not server.wait_for(f"Synchronizer WebRTC data channel established: {LABEL}", 10):
            failures.append(f"no data-channel line in {server.messages}")
        if not server.wait_for(r"Synchronizer WebRTC signaling request: offer from aiortc\nforged line", 1):
            failures.append(f"no escaped request line in {server.messages}")
    finally:
        server.stop()
    harness.finish(failures)


main()
