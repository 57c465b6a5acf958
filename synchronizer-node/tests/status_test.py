"""`status` against a scripted stand-in for the node's HTTP API, driven through the built binary."""
import http.server
import json
import os
import re
import socket
import subprocess
import sys
import threading

BINARY = sys.argv[1]
LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z +(ERROR|WARN|INFO|DEBUG|TRACE) "
                      r"ThreadId\(\d+\) \d+: (.*)$")
HEALTHY = ("INFO", "✅ Synchronizer is healthy")
NOT_RESPONDING = ("ERROR", "❌ Synchronizer is not responding")
CLOSE = object()  # a route that drops the connection without answering


class StandIn:
    """An HTTP server on one loopback address that answers each path as scripted
    (status, body text) and records the paths asked for."""

    def __init__(self, address, routes):
        self.paths = []
        stand_in = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                # The request line as sent: self.path has leading slashes folded into one.
                path = self.requestline.split(" ")[1]
                stand_in.paths.append(path)
                answer = routes.get(path.lstrip("/"), (404, "not found"))
                if answer is CLOSE:
                    self.close_connection = True
                    self.connection.shutdown(socket.SHUT_RDWR)
                    return
                status, body = answer
                data = body.encode()
                self.send_response(status)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((address, 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self):
        host, port = self.server.server_address
        return f"http://{host}:{port}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def free_port_url(address):
    """A URL on which nothing listens: the port was bound once and let go."""
    with socket.socket() as probe:
        probe.bind((address, 0))
        return f"http://{address}:{probe.getsockname()[1]}"


def run_status(base_url):
    environment = {k: v for k, v in os.environ.items() if k != "SYNCHRONIZER_LOG"}
    environment["NO_COLOR"] = "1"
    done = subprocess.run([BINARY, "status", "--api-endpoint", base_url], capture_output=True,
                          env=environment, timeout=60)
    lines = []
    for line in done.stdout.decode().split("\n")[:-1]:
        log = LOG_LINE.match(line)
        lines.append((log.group(1), log.group(2)) if log else line)
    return done.returncode, lines, done.stderr.decode()


def js(value):
    return json.dumps(value)


FULL_STATUS = {
    "synchronizer_id": "sync-a", "status": "Connected", "region": "eu-west",
    "active_sessions": 2, "connected_validators": ["val-a", "va\"l\n"],
    "capabilities": {"max_sessions": 100, "supported_protocols": ["v1"]},
}
STATUS_LINES = [
    "", "📊 Synchronizer Status:", 'ID: "sync-a"', 'Status: "Connected"', 'Region: "eu-west"',
    "Active Sessions: 2", r'Connected Validators: Array [String("val-a"), String("va\"l\n")]',
    "Max Sessions: 100",
]
ONE_VALIDATOR = [{"validator_id": "val-a", "endpoint": "http://v:1", "status": "Connected"}]
VALIDATOR_LINES = ["", "🔗 Connected Validators:", '  - "val-a": "http://v:1" ("Connected")']
ALL_PATHS = ["/health", "/status", "/sessions", "/validators"]

# (name, address, routes or None for nothing listening, base URL suffix,
#  exit status, standard output lines, standard error prefix, paths asked for)
CASES = [
    ("node not running", "127.0.0.71", None, "", 0, [NOT_RESPONDING], "", None),
    ("health 503", "127.0.0.72", {"health": (503, "")}, "", 0, [NOT_RESPONDING], "",
     ["/health"]),
    ("full report", "127.0.0.73",
     {"health": (200, "not read"), "status": (200, js(FULL_STATUS)),
      "sessions": (200, js([
          {"session_id": "s-1", "coder_id": "c-1", "validator_id": "val-a",
           "bytes_transferred": 1024},
          {"session_id": "s-2", "coder_id": 7, "validator_id": None}])),
      "validators": (200, js(ONE_VALIDATOR))},
     "", 0,
     [HEALTHY, *STATUS_LINES, "", "🎮 Active Sessions:",
      '  - Session "s-1": "c-1" → "val-a" (1024 bytes)',
      '  - Session "s-2": 7 → null (null bytes)', *VALIDATOR_LINES],
     "", ALL_PATHS),
    # A status code other than 2xx on /status does not stop the report.
    ("bare status, no sessions", "127.0.0.74",
     {"health": (204, ""), "status": (500, js({"region": {"b": [1, 2.5]}, "status": None,
                                                "connected_validators": []})),
      "sessions": (200, "[]"), "validators": (200, js(ONE_VALIDATOR))},
     "", 0,
     [HEALTHY, "", "📊 Synchronizer Status:", "ID: null", "Status: null",
      'Region: {"b":[1,2.5]}', "Active Sessions: null", "Connected Validators: Array []",
      "Max Sessions: null", *VALIDATOR_LINES],
     "", ALL_PATHS),
    ("status an array, slash-ended base", "127.0.0.75",
     {"health": (200, ""), "status": (200, "[1]"), "sessions": (200, "[]"),
      "validators": (200, "[]")},
     "/", 0,
     [HEALTHY, "", "📊 Synchronizer Status:", "ID: null", "Status: null", "Region: null",
      "Active Sessions: null", "Connected Validators: Null", "Max Sessions: null"],
     "", ["//health", "//status", "//sessions", "//validators"]),
    ("status not JSON", "127.0.0.76", {"health": (200, ""), "status": (200, "<html>")},
     "", 1, [HEALTHY], "Error: error decoding response body: ", ["/health", "/status"]),
    ("sessions an object", "127.0.0.77",
     {"health": (200, ""), "status": (200, js(FULL_STATUS)), "sessions": (200, "{}")},
     "", 1, [HEALTHY, *STATUS_LINES],
     "Error: error decoding response body: expected a JSON array, found an object\n",
     ["/health", "/status", "/sessions"]),
    ("status connection dropped", "127.0.0.78", {"health": (200, ""), "status": CLOSE},
     "", 1, [HEALTHY], "Error: error sending request for url (http://127.0.0.78:",
     ["/health", "/status"]),
    ("validators not JSON", "127.0.0.79",
     {"health": (200, ""), "status": (200, js(FULL_STATUS)), "sessions": (200, "[]"),
      "validators": (200, "[1,")},
     "", 1, [HEALTHY, *STATUS_LINES], "Error: error decoding response body: ", ALL_PATHS),
]


def main():
    failures = []
    for name, address, routes, suffix, status, stdout, stderr, paths in CASES:
        stand_in = StandIn(address, routes) if routes is not None else None
        try:
            base = stand_in.url() if stand_in else free_port_url(address)
            got_status, got_stdout, got_stderr = run_status(base + suffix)
        finally:
            if stand_in:
                stand_in.close()
        if got_status != status:
            failures.append(f"{name}: exit status {got_status}, stderr {got_stderr!r}")
        if got_stdout != stdout:
            failures.append(f"{name}: standard output {got_stdout!r}")
        if not got_stderr.startswith(stderr) or (not stderr and got_stderr):
            failures.append(f"{name}: standard error {got_stderr!r}")
        if stand_in and stand_in.paths != paths:
            failures.append(f"{name}: paths {stand_in.paths!r}")

    for failure in failures:
        print("FAIL", failure)
    sys.exit(1 if failures else 0)


main()
