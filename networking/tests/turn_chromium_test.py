"""Headless Chromium's own TURN client against the relay: two pages, each in a browser of its
own with a peer connection (iceTransportPolicy 'relay', the relay's ICE description), open a
data channel between them (their descriptions pass through the test's server) and exchange
200 messages each way through the relay, on a pair whose local candidate is relayed.

Runs in a network namespace of its own: Chromium gathers candidates only with a default route,
so a veth pair (198.18.3.1 and .2, both ends here) gives it one; the relay listens on
198.18.3.1, and the page comes from a small server of the test on 127.0.0.1.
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

from transport_peer import enter_private_network, skip

SERVER = os.path.join(sys.argv[1], "turn-test-server") if len(sys.argv) > 1 else None
MESSAGES = 200

PAGE = """<!doctype html><script>
const role = new URLSearchParams(location.search).get('role');
const report = (event, detail) =>
  fetch('/result', {method: 'POST', body: JSON.stringify({role, event, detail})});
// The other page's description, through the test's server.
const take = async what => {
  for (;;) {
    const response = await fetch('/sdp/' + what);
    if (response.status === 200) return await response.json();
    await new Promise(done => setTimeout(done, 100));
  }
};
const put = (what, description) =>
  fetch('/sdp/' + what, {method: 'POST', body: JSON.stringify(description)});
(async () => {
  try {
    const ice = ICE;
    const pc = new RTCPeerConnection({
      iceServers: [{urls: ice.turn_urls, username: ice.username, credential: ice.credential}],
      iceTransportPolicy: 'relay'});
    const types = [];
    // The descriptions go across once, with every candidate in them.
    const gathered = new Promise(done => {
      pc.onicecandidate = e => { if (e.candidate) types.push(e.candidate.type); else done(); };
    });
    if (role === 'answer') {
      pc.ondatachannel = e => {
        e.channel.onmessage = m => e.channel.send('echo ' + m.data);
        report('channel', {types});
      };
      await pc.setRemoteDescription(await take('offer'));
      await pc.setLocalDescription();
      await gathered;
      await put('answer', pc.localDescription);
      return;
    }
    const channel = pc.createDataChannel('through-the-relay');
    let sent = 0, echoes = 0;
    const next = () => channel.send('message ' + sent++);
    channel.onopen = () => { for (let i = 0; i < 20; ++i) next(); };
    channel.onmessage = async m => {
      if (m.data !== 'echo message ' + echoes) return report('error', 'out of order: ' + m.data);
      ++echoes;
      if (sent < MESSAGES) next();
      if (echoes === MESSAGES) {
        // The pair the transport carries the channel on, and its local candidate.
        const stats = await pc.getStats();
        let local = null;
        stats.forEach(s => {
          if (s.type !== 'transport' || !s.selectedCandidatePairId) return;
          const pair = stats.get(s.selectedCandidatePairId);
          const candidate = pair && stats.get(pair.localCandidateId);
          if (candidate) local = candidate.candidateType;
        });
        report('done', {echoes, types, local});
      }
    };
    await pc.setLocalDescription();
    await gathered;
    await put('offer', pc.localDescription);
    await pc.setRemoteDescription(await take('answer'));
  } catch (e) {
    report('error', String(e));
  }
})();
</script>"""

CHROMIUM_FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
]


def run(*command):
    subprocess.run(command, check=True, capture_output=True)


def page_server(page, results):
    descriptions = {}
    lock = threading.Lock()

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
            if self.path.startswith("/sdp/"):
                with lock:
                    description = descriptions.get(self.path[5:])
                if description is None:
                    return self.reply(204, "text/plain", b"")
                return self.reply(200, "application/json", description)
            self.reply(200, "text/html", page)

        def do_POST(self):
            body = self.rfile.read(int(self.headers["Content-Length"]))
            if self.path.startswith("/sdp/"):
                with lock:
                    descriptions[self.path[5:]] = body
            else:
                results.put(json.loads(body))
            self.reply(200, "text/plain", b"")

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    if SERVER is None or not os.path.exists(SERVER):
        print("usage: turn_chromium_test.py NETWORKING_BUILD_DIR", file=sys.stderr)
        sys.exit(2)
    chromium = shutil.which("chromium")
    if chromium is None:
        skip("chromium is not installed")
    enter_private_network()
    run("ip", "link", "add", "vc0", "type", "veth", "peer", "name", "vc1")
    run("ip", "addr", "add", "198.18.3.1/24", "dev", "vc0")
    run("ip", "addr", "add", "198.18.3.2/24", "dev", "vc1")
    run("ip", "link", "set", "vc0", "up")
    run("ip", "link", "set", "vc1", "up")
    run("ip", "route", "add", "default", "via", "198.18.3.2", "dev", "vc0")

    failures = []
    relay = subprocess.Popen([SERVER, "--listen", "198.18.3.1", "--port", "3478", "--tcp-port", "3479"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)

    def ask(command):
        relay.stdin.write(command + "\n")
        return json.loads(relay.stdout.readline())

    json.loads(relay.stdout.readline())
    page = PAGE.replace("ICE", json.dumps(ask("ice chromium"))).replace("MESSAGES", str(MESSAGES)).encode()
    results = queue.Queue()
    pages = page_server(page, results)
    # Two browsers, one page each: nothing of one page is shared with the other.
    profiles, browsers = [], []
    for role in ("answer", "offer"):
        profiles.append(tempfile.TemporaryDirectory())
        browsers.append(subprocess.Popen(
            [chromium, *CHROMIUM_FLAGS, f"--user-data-dir={profiles[-1].name}",
             "http://127.0.0.1:{}/?role={}".format(pages.server_address[1], role)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True))
    try:
        reports = {}
        try:
            while "done" not in reports and "error" not in reports:
                result = results.get(timeout=90)
                reports[result["event"]] = result
        except queue.Empty:
            failures.append(f"the pages reported only {sorted(reports)} within 90 s")
        if "error" in reports:
            failures.append(f"page {reports['error']['role']}: {reports['error']['detail']}")
        for event in ("channel", "done"):
            if event not in reports:
                failures.append(f"no {event} report")
                continue
            detail = reports[event]["detail"]
            if not detail["types"] or set(detail["types"]) != {"relay"}:
                failures.append(f"{event}: candidates {detail['types']}")
        if "done" in reports and reports["done"]["detail"]["local"] != "relay":
            failures.append(f"the selected pair's local candidate is {reports['done']['detail']['local']}")
        stats = ask("stats")
        if stats["packets_to_peers"] < MESSAGES or stats["allocations_created"] < 2:
            failures.append(f"relay stats {stats}")
        print("relay stats:", json.dumps(stats))
    finally:
        for browser in browsers:
            os.killpg(browser.pid, signal.SIGKILL)
            browser.wait()
        pages.shutdown()
        for profile in profiles:
            profile.cleanup()
        relay.stdin.close()
        relay.wait(timeout=10)
    for failure in failures:
        print("FAIL", failure)
    sys.exit(1 if failures else 0)


main()
