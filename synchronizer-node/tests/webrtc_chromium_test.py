"""Headless Chromium offers a data channel from a page, takes the node's answer and opens it.

The page comes from a small server of the test on 127.0.0.1 that also forwards "/signal" to the
signalling server, so the page's request stays on its own origin (the route has no CORS).
"""
import http.server
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import urllib.request

import webrtc_peer_harness as harness

LABEL = "chromium-channel"

PAGE = f"""<!doctype html><script>
const report = (event, detail) =>
  fetch('/result', {{method: 'POST', body: JSON.stringify({{event, detail}})}});
(async () => {{
  try {{
    const peer = new RTCPeerConnection({{iceServers: []}});
    const channel = peer.createDataChannel('{LABEL}');
    channel.onopen = () => report('open', '');
    // The node takes no trickled candidates: the offer goes out once gathering is complete.
    const gathered = new Promise(done => {{
      peer.onicegatheringstatechange = () => {{
        if (peer.iceGatheringState === 'complete') done();
      }};
    }});
    await peer.setLocalDescription(await peer.createOffer());
    await gathered;
    const response = await fetch('/signal', {{
      method: 'POST', headers: {{'Content-Type': 'application/json'}},
      body: JSON.stringify({{type: 'offer', session_id: 'session-1', client_id: 'chromium',
                            sdp: peer.localDescription.sdp}})}});
    const answer = await response.json();
    if (!answer.success) return report('refused', answer.error);
    await peer.setRemoteDescription({{type: 'answer', sdp: answer.sdp}});
  }} catch (e) {{
    report('error', String(e));
  }}
}})();
</script>""".encode()

CHROMIUM_FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--allow-loopback-in-peer-connection",
    # Host candidates as addresses rather than mDNS names, which libnice cannot resolve.
    "--disable-features=WebRtcHideLocalIpsWithMdns",
]


def page_server(results, answers):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def reply(self, status, content_type, body):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            self.reply(200, "text/html", PAGE)

        def do_POST(self):
            body = self.rfile.read(int(self.headers["Content-Length"]))
            if self.path == "/result":
                results.put(json.loads(body))
                return self.reply(200, "text/plain", b"")
            request = urllib.request.Request(
                "http://{}:{}/signal".format(*harness.SIGNAL_ADDRESS), body,
                {"Content-Type": self.headers["Content-Type"]})
            with urllib.request.urlopen(request, timeout=harness.ANSWER_TIMEOUT) as response:
                text = response.read()
                answers.put((response.status, response.headers["Content-Type"], text.decode()))
                self.reply(response.status, response.headers["Content-Type"], text)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    harness.enter_private_network()
    chromium = shutil.which("chromium")
    if chromium is None:
        harness.skip("chromium is not installed")

    failures = []
    server = harness.SignalingServer(sys.argv[1])
    results, answers = queue.Queue(), queue.Queue()
    pages = page_server(results, answers)
    profile = tempfile.TemporaryDirectory()
    browser = subprocess.Popen(
        [chromium, *CHROMIUM_FLAGS, f"--user-data-dir={profile.name}",
         "http://127.0.0.1:{}/".format(pages.server_address[1])],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        try:
            result = results.get(timeout=60)
        except queue.Empty:
            result = {"event": "nothing", "detail": "the page reported nothing within 60 s"}
        if result["event"] != "open":
            failures.append(f"page: {result['event']}: {result['detail']}")
        try:
            harness.check_answer(failures, *answers.get_nowait())
        except queue.Empty:
            failures.append("the page posted no offer")
        if not server.wait_for(f"Synchronizer WebRTC data channel established: {LABEL}", 10):
            failures.append(f"no data-channel line in {server.messages}")
    finally:
        # The browser and its helper processes form the session it was started in.
        os.killpg(browser.pid, signal.SIGKILL)
        browser.wait()
        pages.shutdown()
        server.stop()
        profile.cleanup()
    harness.finish(failures)


main()
