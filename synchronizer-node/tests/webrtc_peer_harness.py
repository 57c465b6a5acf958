"""Shared set-up of the WebRTC peer tests: a private network and the signalling server.

A test that cannot run on this machine exits with SKIP (77) after saying why.
"""
import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import private_network  # noqa: E402

SKIP = 77
SIGNAL_ADDRESS = ("127.0.0.1", 7082)
# In the test network the public STUN server's name is looked up in vain; the server's
# resolver waits STUN_LOOKUP_SECONDS for it (RES_OPTIONS), so an answer that waited for that
# lookup misses ANSWER_TIMEOUT, which still leaves a loaded machine ample time to answer.
STUN_LOOKUP_SECONDS = 30
ANSWER_TIMEOUT = 20

# Loopback, a veth pair whose two ends are the only non-loopback addresses (libnice skips
# loopback), and a default route through it: Chromium gathers host candidates only when a
# default route exists. Packets for anywhere else die at the far end of the pair, so nothing
# leaves the machine, and the public STUN server's name never resolves.
NETWORK_SETUP = [
    "ip link set lo up",
    "ip link add v0 type veth peer name v1",
    "ip addr add 198.18.0.1/24 dev v0",
    "ip addr add 198.18.0.2/24 dev v1",
    "ip link set v0 up",
    "ip link set v1 up",
    "ip route add default via 198.18.0.2 dev v0",
]

LOG_LINE = re.compile(r"^\S+\s+(ERROR|WARN|INFO|DEBUG|TRACE) ThreadId\(\d+\) \d+: (.*)$")


def skip(why):
    print(f"SKIP: {why}")
    sys.exit(SKIP)


def enter_private_network():
    """Runs the calling test again inside a network namespace of its own, set up as above."""
    private_network.enter_private_network("WEBRTC_PEER_TEST_NETWORK", setup=NETWORK_SETUP)


class SignalingServer:
    """The signalling route on SIGNAL_ADDRESS, with its log messages collected as they come."""

    def __init__(self, node_binary):
        server = os.path.join(os.path.dirname(node_binary), "webrtc-signaling-test-server")
        environment = {k: v for k, v in os.environ.items() if k != "SYNCHRONIZER_LOG"}
        environment["NO_COLOR"] = "1"
        environment["RES_OPTIONS"] = f"timeout:{STUN_LOOKUP_SECONDS} attempts:1"
        self.process = subprocess.Popen(
            [server, SIGNAL_ADDRESS[0], str(SIGNAL_ADDRESS[1])],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=environment)
        self.messages = []
        self.changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        listening = "Synchronizer WebRTC signaling server listening on {}:{}".format(*SIGNAL_ADDRESS)
        if not self.wait_for(listening, 10):
            self.stop()
            raise RuntimeError(f"the signalling server did not start: {self.messages}")

    def _read(self):
        for raw in self.process.stdout:
            match = LOG_LINE.match(raw.decode(errors="replace").rstrip("\n"))
            with self.changed:
                self.messages.append(match.group(2) if match else raw.decode(errors="replace"))
                self.changed.notify_all()

    def wait_for(self, message, timeout):
        """Whether the server logged exactly `message` within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while message not in self.messages:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.changed.wait(left)
            return True

    def post(self, body, content_type="application/json", path="/signal"):
        """POSTs `body` (bytes, or a value sent as JSON); returns (status, content type, text)."""
        if not isinstance(body, bytes):
            body = json.dumps(body).encode()
        connection = http.client.HTTPConnection(*SIGNAL_ADDRESS, timeout=ANSWER_TIMEOUT)
        try:
            headers = {"Content-Type": content_type} if content_type else {}
            connection.request("POST", path, body, headers)
            response = connection.getresponse()
            return response.status, response.getheader("Content-Type"), response.read().decode()
        finally:
            connection.close()

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


def check_answer(failures, status, content_type, text):
    """The checks every successful answer passes; returns the answer's SDP."""
    if status != 200 or content_type != "application/json":
        failures.append(f"answer: status {status}, content type {content_type!r}")
        return None
    answer = json.loads(text)
    if list(answer) != ["success", "sdp", "ice_candidates", "error"]:
        failures.append(f"answer keys: {list(answer)}")
    if answer.get("success") is not True or answer.get("error") is not None:
        failures.append(f"answer refused: {text}")
        return None
    if answer["ice_candidates"] != [] or "a=candidate" in answer["sdp"]:
        failures.append(f"answer carries candidates: {text}")
    return answer["sdp"]


def finish(failures):
    for failure in failures:
        print("FAIL", failure)
    sys.exit(1 if failures else 0)
