"""`start` driven through the built binary: the derived identity and storage directory, the
registrations with validators or with the discovery gateway, the published endpoints and
listeners, the start-up errors, and `status` against the running node.

Each case runs in a network namespace of its own (the node's fixed ports 7080 to 7083 are
free there and nothing leaves it), the host-name cases also in a UTS namespace of their own.
The cases run in parallel: this script starts itself once per case inside `unshare`."""
import concurrent.futures
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

BINARY = os.path.abspath(sys.argv[1])
LOG_LINE = re.compile(r"^\S+Z +(ERROR|WARN|INFO|DEBUG|TRACE) ThreadId\(\d+\) \d+: (.*)$")
ENVIRONMENT = {k: v for k, v in os.environ.items() if k != "SYNCHRONIZER_LOG"}
ENVIRONMENT["NO_COLOR"] = "1"
# Every address is local to the case's namespace; no proxy applies.
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))
API = "http://127.0.0.1:7080"
WAIT = 10  # seconds; bounds a wait for something that should come at once


def parse_output(text):
    lines = []
    for line in text.splitlines():
        match = LOG_LINE.match(line)
        lines.append((match.group(1), match.group(2)) if match else ("not a log line", line))
    return lines


class QuietServer(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        # A node ended by the test drops its connections; that is no failure of the stand-in.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


class StandIn:
    """A validator or gateway stand-in: an HTTP server on `address`:`port` that records each
    request as (method, path with query, body) and answers what `script(method, path, body)`
    returns: (status, body) or (status, body, a threading.Event the answer waits for, WAIT
    seconds at most)."""

    def __init__(self, address, port, script):
        self.requests = []
        self.arrived = threading.Condition()
        stand_in = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode()
                with stand_in.arrived:
                    stand_in.requests.append((self.command, self.path, body))
                    stand_in.arrived.notify_all()
                status, text, held_until = (*script(self.command, self.path, body), None)[:3]
                if held_until is not None:
                    held_until.wait(WAIT)
                data = text.encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = answer

            def log_message(self, *args):
                pass

        self.server = QuietServer((address, port), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = f"http://{address}:{port}"

    def wait_for(self, predicate):
        """Waits until predicate(requests) holds; returns the requests."""
        with self.arrived:
            self.arrived.wait_for(lambda: predicate(self.requests), timeout=WAIT)
            return list(self.requests)


class Node:
    """The node program running `start` with `args` in `cwd`; its log lines are read as they
    come. It is ended by its process id."""

    started = []  # every node of this case, ended when the case ends whatever happened

    def __init__(self, args, cwd):
        self.process = subprocess.Popen([BINARY, "start", *args], cwd=cwd, env=ENVIRONMENT,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        Node.started.append(self)
        self.lines = []
        self.changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.process.stdout:
            (line,) = parse_output(raw.decode().rstrip("\n"))
            with self.changed:
                self.lines.append(line)
                self.changed.notify_all()
        with self.changed:
            self.lines.append(None)  # end of output
            self.changed.notify_all()

    def wait_for_line(self, level, message):
        with self.changed:
            return self.changed.wait_for(lambda: (level, message) in self.lines or
                                         None in self.lines, timeout=WAIT) and \
                (level, message) in self.lines

    def log(self):
        with self.changed:
            return [line for line in self.lines if line is not None]

    def wait_for_exit(self):
        status = self.process.wait(timeout=WAIT)
        with self.changed:
            self.changed.wait_for(lambda: None in self.lines, timeout=WAIT)
        return status, self.process.stderr.read().decode()

    def wait_healthy(self, base=API):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline and self.process.poll() is None:
            try:
                with OPENER.open(base + "/health", timeout=1) as answer:
                    if answer.status == 200:
                        return True
            except OSError:
                time.sleep(0.02)
        return False

    def stop(self):
        if self.process.poll() is None:
            os.kill(self.process.pid, 9)
        self.process.wait(timeout=WAIT)


def get_json(path, base=API):
    with OPENER.open(base + path, timeout=WAIT) as answer:
        return json.loads(answer.read())


def run_status():
    done = subprocess.run([BINARY, "status"], capture_output=True, env=ENVIRONMENT, timeout=60)
    return done.returncode, parse_output(done.stdout.decode()), done.stderr.decode()


def listeners():
    """The node's sockets listening in this namespace (ports 7080 to 7083), as
    "tcp 0.0.0.0:7080"."""
    out = subprocess.run(["ss", "-H", "-ltnu"], capture_output=True, check=True).stdout.decode()
    found = (f"{f[0]} {f[4]}" for f in (line.split() for line in out.splitlines()))
    return sorted(s for s in found if s.rsplit(":", 1)[1] in ("7080", "7081", "7082", "7083"))


def listeners_when(wanted):
    """The listeners once they are `wanted`, or as they are after WAIT seconds: the WebSocket
    and signalling listeners are bound by tasks of their own, which may come after the API."""
    deadline = time.monotonic() + WAIT
    found = listeners()
    while found != wanted and time.monotonic() < deadline:
        time.sleep(0.02)
        found = listeners()
    return found


def published(host):
    """The endpoint list the node publishes for public IP `host` (in brackets for IPv6)."""
    return [f"https://{host}:7083/webtransport", f"https://{host}:7082/signal",
            f"wss://{host}:7081/ws", f"http://{host}:7080"]


def listening_on(ip):
    """The listeners of a node whose API address has this IP (in brackets for IPv6)."""
    return [f"tcp {ip}:7080", f"tcp {ip}:7081", f"tcp {ip}:7082", f"udp {ip}:7083"]


def check_serving(check, node, public_host, listen_ip, base=API):
    """The node answers its API, publishes the endpoints of `public_host` and listens on
    `listen_ip`; returns its self-description."""
    check.true("API not healthy", node.wait_healthy(base))
    me = get_json("/synchronizers/self", base)
    check.equal("published endpoints", me["endpoints"], published(public_host))
    want = listening_on(listen_ip)
    check.equal("listeners", listeners_when(want), want)
    return me


class Check:
    def __init__(self):
        self.failures = []

    def equal(self, what, got, want):
        if got != want:
            self.failures.append(f"{what}: got {got!r}, want {want!r}")

    def true(self, what, condition):
        if not condition:
            self.failures.append(what)


def in_order(lines, wanted):
    """Whether `wanted` occurs in `lines` in this order (other lines may come between)."""
    remaining = iter(lines)
    return all(any(line == w for line in remaining) for w in wanted)


CASES = {}


def case(host_name=None):
    def register(function):
        CASES[function.__name__] = (function, host_name)
        return function
    return register


# ---- start-up that ends before any service runs ------------------------------------------

def ends_early(check, work, args, logs, stderr, directory=None):
    done = subprocess.run([BINARY, "start", *args], capture_output=True, env=ENVIRONMENT,
                          cwd=work, timeout=60)
    check.equal("exit status", done.returncode, 1)
    check.equal("log lines", parse_output(done.stdout.decode()), logs)
    check.equal("standard error", done.stderr.decode(), stderr)
    if directory:
        check.true(f"{directory} was not created", os.path.isdir(os.path.join(work, directory)))


BAD_ADDRESS = ["--api-addr", "localhost:7080"]
REFUSED = "Error: invalid socket address syntax\n"


@case(host_name=b"Build Box 7")
def host_name_lowered_spaces_made_hyphens(check, work):
    ends_early(check, work, ["--storage-dir", "fresh/data", *BAD_ADDRESS],
               [("INFO", "Storage directory: fresh/data"),
                ("INFO", "Starting synchronizer node: id=sync-build-box-7, region=auto")],
               REFUSED, "fresh/data")


@case(host_name="Bäckerei ΟΣ".encode())
def host_name_beyond_ascii(check, work):
    ends_early(check, work, BAD_ADDRESS,
               [("INFO", "Storage directory: ./sync-data"),
                ("INFO", "Starting synchronizer node: id=sync-bäckerei-ος, region=auto")],
               REFUSED, "sync-data")


@case(host_name=b"box\xff")
def host_name_not_utf8(check, work):
    ends_early(check, work, BAD_ADDRESS,
               [("INFO", "Storage directory: ./sync-data"),
                ("INFO", "Starting synchronizer node: id=sync-unknown, region=auto")],
               REFUSED)


@case()
def id_and_region_as_supplied(check, work):
    ends_early(check, work, ["--id", "My Node", "--region", "eu", "--storage-dir", "rel/dir",
                             "--api-addr", "[::1]7080"],
               [("INFO", "Storage directory: rel/dir"),
                ("INFO", "Starting synchronizer node: id=My Node, region=eu")],
               REFUSED, "rel/dir")


@case()
def storage_directory_names_a_file(check, work):
    with open(os.path.join(work, "file"), "w") as out:
        out.write("x")
    ends_early(check, work, ["--storage-dir", "file"], [], "Error: Not a directory\n")


@case()
def udp_port_7083_taken(check, work):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
        taken.bind(("0.0.0.0", 7083))
        node = Node(["--validator", "http://127.0.0.1:1"], work)
        status, stderr = node.wait_for_exit()
    messages = [message for _, message in node.log()]
    check.equal("exit status", status, 1)
    check.true(f"standard error {stderr!r}", stderr.startswith("Error: ") and
               "Address already in use" in stderr)
    check.true("transport server's start lines missing",
               "Starting synchronizer transport servers..." in messages)
    check.true("transports reported started", "Synchronizer transport hierarchy started"
               not in messages)
    check.true("API started", not any(m.startswith("Synchronizer API listening") for m in messages))


@case()
def api_port_taken(check, work):
    with socket.socket() as taken:
        taken.bind(("0.0.0.0", 7080))
        taken.listen()
        node = Node(["--validator", "http://127.0.0.1:1"], work)
        status, stderr = node.wait_for_exit()
    messages = [message for _, message in node.log()]
    check.equal("exit status", status, 1)
    check.equal("standard error", stderr, "Error: Address already in use\n")
    check.true(f"transports and store not started before the bind: {messages}",
               in_order(messages, ["Synchronizer transport hierarchy started",
                                   'SNAPSHOT STORE: initialized at "./sync-data/snapshots"']))
    check.true("snapshot directory missing", os.path.isdir(os.path.join(work, "sync-data",
                                                                        "snapshots")))


# ---- the gateway path --------------------------------------------------------------------

def list_answer(validators, total=None):
    return json.dumps({"validators": validators, "regions": {},
                       "last_updated": "2026-04-17T09:12:30Z",
                       "total_validators": len(validators) if total is None else total})


def gateway(register_status, validators, list_held_until=None):
    def script(method, path, body):
        if path == "/api/v1/validators/register":
            return register_status, ""
        if path.startswith("/validators/heartbeat"):
            return 200, ""
        return 200, list_answer(validators), list_held_until
    return StandIn("127.0.0.91", 8080, script)


DEFAULT_CAPABILITIES = {"bandwidth_mbps": 1000, "max_sessions": 100, "storage_gb": 10,
                        "supported_protocols": ["v1"]}


@case()
def defaults_and_gateway_pairing(check, work):
    # The node subscribes its event logger before its API listens; the list is held until then,
    # so that every link it makes is logged.
    api_listening = threading.Event()
    gw = gateway(200, [{"peer_id": "v-same", "endpoints": ["ws://s:1"], "region": "auto",
                        "score": 0.1},
                       {"peer_id": "v-80", "endpoints": ["ws://b:1"], "region": "us",
                        "score": 0.8},
                       {"peer_id": "v-81", "endpoints": ["ws://c:1", "ws://c:2"],
                        "region": "us", "score": 0.81}], list_held_until=api_listening)
    node = Node(["--discovery-gateway", gw.url], work)
    try:
        check.true("API listening not logged",
                   node.wait_for_line("INFO", "Synchronizer API listening on 0.0.0.0:7080"))
        api_listening.set()
        me = check_serving(check, node, "0.0.0.0", "0.0.0.0")
        check.true("second link not logged",
                   node.wait_for_line("INFO", "Connected to validator: v-81"))
        messages = [message for _, message in node.log()]
        check.true(f"start-up lines out of order: {messages}", in_order(messages, [
            "Storage directory: ./sync-data",
            "Synchronizer transport hierarchy started",
            "Synchronizer API listening on 0.0.0.0:7080",
            "Found 3 validators in the network",
            "Validator assigned: v-same at ws://s:1", "Connected to validator: v-same",
            "Validator assigned: v-81 at ws://c:1", "Connected to validator: v-81"]))
        check.true("region line", any(m.startswith("Starting synchronizer node: id=sync-") and
                                      m.endswith(", region=auto") for m in messages))
        check.true("gateway registration not logged",
                   in_order(messages, ["Registered with discovery gateway",
                                       "Waiting for validator connections..."]))

        requests = gw.wait_for(lambda r: len(r) >= 3)
        paths = sorted(f"{method} {path}" for method, path, _ in requests)
        check.equal("gateway requests", paths, sorted([
            "POST /api/v1/validators/register",
            f"POST /validators/heartbeat?peer_id={me['peer_id']}",
            "GET /validators?regions=auto&max=20"]))
        document = json.loads(next(b for m, p, b in requests if p.startswith("/api/")))
        check.equal("registration document", {k: v for k, v in document.items()
                                               if k not in ("endpoints", "public_key")},
                    {"capabilities": DEFAULT_CAPABILITIES,
                     "metadata": {"max_sessions": 100, "synchronizer_id": me["sync_id"]},
                     "node_type": "synchronizer", "peer_id": me["peer_id"],
                     "region": "auto"})
        check.true("public key", len(document.get("public_key", [])) == 32 and
                   all(0 <= b <= 255 for b in document["public_key"]))

        check.equal("validators", sorted((v["validator_id"], v["endpoint"], v["status"])
                                         for v in get_json("/validators")),
                    [("v-81", "ws://c:1", "Connected"), ("v-same", "ws://s:1", "Connected")])
        check.equal("status", get_json("/status")["status"], "Connected")

        status, lines, stderr = run_status()
        check.equal("status exit", (status, stderr), (0, ""))
        check.true(f"status report: {lines}", in_order(lines, [
            ("INFO", "✅ Synchronizer is healthy"),
            ("not a log line", f'ID: "{me["sync_id"]}"'),
            ("not a log line", 'Status: "Connected"'),
            ("not a log line", 'Region: "auto"'),
            ("not a log line", "Active Sessions: 0"),
            ("not a log line", "Max Sessions: 100"),
            ("not a log line", "🔗 Connected Validators:")]))
        check.true("validator line", ("not a log line", '  - "v-81": "ws://c:1" ("Connected")')
                   in lines)
    finally:
        api_listening.set()
        node.stop()


@case()
def gateway_refuses_registration(check, work):
    gw = gateway(503, [])
    node = Node(["--discovery-gateway", gw.url, "--region", "eu",
                 "--capabilities", '{"max_sessions":3,"storage_gb":50}'], work)
    try:
        check.true("API not healthy", node.wait_healthy())
        check.true("refusal not logged", node.wait_for_line(
            "ERROR", "Discovery registration failed (Failed to register with discovery gateway: "
                     "HTTP 503 Service Unavailable). Continuing in standalone mode so local APIs "
                     "stay available."))
        capabilities = {"bandwidth_mbps": 1000, "max_sessions": 3, "storage_gb": 50,
                        "supported_protocols": ["v1"]}
        check.equal("capabilities served", get_json("/synchronizers/self")["capabilities"],
                    capabilities)
        (request,) = gw.wait_for(lambda r: len(r) >= 1)
        document = json.loads(request[2])
        check.equal("capabilities sent", document["capabilities"], capabilities)
        check.equal("metadata sent", document["metadata"]["max_sessions"], 3)
        check.equal("status", get_json("/status")["status"], "Registering")
        check.equal("gateway requests", [p for _, p, _ in gw.requests],
                    ["/api/v1/validators/register"])
    finally:
        node.stop()


@case()
def no_session_room_pairs_nobody(check, work):
    gw = gateway(200, [{"peer_id": "v-same", "endpoints": ["ws://s:1"], "region": "auto",
                        "score": 1.0}])
    node = Node(["--discovery-gateway", gw.url, "--capabilities", '{"max_sessions":0}'], work)
    try:
        check.true("API not healthy", node.wait_healthy())
        check.true("no check pass", node.wait_for_line("INFO", "Found 1 validators in the network"))
        check.equal("validators", get_json("/validators"), [])
        check.equal("status", get_json("/status")["status"], "WaitingForValidator")
    finally:
        node.stop()


# ---- direct registration -----------------------------------------------------------------

def unused_gateway():
    return StandIn("127.0.0.91", 8080, lambda *_: (500, ""))


@case()
def every_validator_unreachable(check, work):
    gw = unused_gateway()
    node = Node(["--validator", "http://127.0.0.1:1,http://127.0.0.1:2/",
                 "--discovery-gateway", gw.url, "--capabilities",
                 '{"max_sessions":4294967296,"storage_gb":-1,"bandwidth_mbps":1.5}'], work)
    try:
        check.true("API not healthy", node.wait_healthy())
        check.true("heartbeat not started", node.wait_for_line(
            "ERROR", "Heartbeat failed for http://127.0.0.1:2/: error sending request for url "
                     "(http://127.0.0.1:2/synchronizers/heartbeat): Couldn't connect to server"))
        lines = node.log()
        check.true(f"registration lines: {lines}", in_order(lines, [
            ("INFO", "Registering directly with 2 validator(s)"),
            ("ERROR", "Failed to connect to http://127.0.0.1:1: error sending request for url "
                      "(http://127.0.0.1:1/synchronizers/register): Couldn't connect to server"),
            ("ERROR", "Failed to connect to http://127.0.0.1:2/: error sending request for url "
                      "(http://127.0.0.1:2/synchronizers/register): Couldn't connect to server"),
            ("INFO", "Synchronizer transport hierarchy started"),
            ("INFO", "Synchronizer API listening on 0.0.0.0:7080")]))
        check.true("status line", not any(m.startswith("Status -> ") for _, m in lines))
        check.equal("status", get_json("/status")["status"], "Registering")
        check.equal("capabilities", get_json("/synchronizers/self")["capabilities"],
                    DEFAULT_CAPABILITIES)
        check.equal("gateway requests", gw.requests, [])
    finally:
        node.stop()


@case()
def refused_then_accepted_with_a_public_ip(check, work):
    gw = unused_gateway()
    refusing = StandIn("127.0.0.92", 8080, lambda *_: (500, "no"))
    accepting = StandIn("127.0.0.93", 8080,
                        lambda m, p, b: (200, "welcome" if p.endswith("register") else ""))
    accepted_url = "http://op:secret@127.0.0.93:8080"
    node = Node(["--validator", f"{refusing.url},{accepted_url}", "--public-ip", "203.0.113.7",
                 "--discovery-gateway", gw.url], work)
    try:
        me = check_serving(check, node, "203.0.113.7", "0.0.0.0")
        check.true(f"registration lines: {node.log()}", in_order(node.log(), [
            ("INFO", "Registering directly with 2 validator(s)"),
            ("ERROR", f"Failed to register with {refusing.url}: HTTP 500 Internal Server Error"),
            ("INFO", "Registered with validator: http://***@127.0.0.93:8080"),
            ("INFO", "  Response: welcome"),
            ("INFO", "Status -> Connected (1 direct validator(s))"),
            ("INFO", "Synchronizer transport hierarchy started")]))

        beats = accepting.wait_for(lambda r: len(r) >= 2)
        check.equal("registration", (beats[0][0], beats[0][1], json.loads(beats[0][2])),
                    ("POST", "/synchronizers/register",
                     {"capabilities": {"bandwidth_mbps": 1000, "max_sessions": 100,
                                       "storage_gb": 10},
                      "endpoint": "ws://203.0.113.7:7081", "peer_id": me["peer_id"],
                      "region": "auto", "sync_id": me["sync_id"]}))
        heartbeat = ("POST", "/synchronizers/heartbeat",
                     json.dumps({"active_sessions": 0, "sync_id": me["sync_id"]},
                                separators=(",", ":")))
        check.equal("first heartbeat", beats[1], heartbeat)
        check.equal("heartbeat to the refusing one too",
                    refusing.wait_for(lambda r: len(r) >= 2)[1], heartbeat)

        status = get_json("/status")
        check.equal("status", (status["status"], status["connected_validators"]),
                    ("Connected", ["http://***@127.0.0.93:8080"]))
        code, lines, _ = run_status()
        check.equal("status exit", code, 0)
        check.true(f"status report: {lines}", in_order(lines, [
            ("not a log line", 'Status: "Connected"'),
            ("not a log line",
             'Connected Validators: Array [String("http://***@127.0.0.93:8080")]'),
            ("not a log line", '  - "http://***@127.0.0.93:8080": '
                               '"http://***@127.0.0.93:8080" ("Connected")')]))
        check.true("a password was shown", all("secret" not in m for _, m in node.log() + lines))
        check.equal("gateway requests", gw.requests, [])
    finally:
        node.stop()


@case()
def trailing_slashes_a_repeated_url_and_the_public_endpoint(check, work):
    def script(method, path, body):
        if path == "/synchronizers/heartbeat":
            return 500, "validator: sync not registered"
        return 200, ""
    validator = StandIn("127.0.0.94", 8080, script)
    v = validator.url
    node = Node(["--validator", f"{v}///,{v}", "--validator", v,
                 "--public-endpoint", "wss://relay.example/x"], work)
    try:
        check.true("API not healthy", node.wait_healthy())
        check.true("re-registrations not logged", node.wait_for_line(
            "INFO", f"Re-registered with {v} (endpoint: wss://relay.example/x)"))
        lines = node.log()
        check.true(f"registration lines: {lines}", in_order(lines, [
            ("INFO", "Registering directly with 3 validator(s)"),
            ("INFO", f"Registered with validator: {v}///"),
            ("INFO", f"Registered with validator: {v}"),
            ("INFO", f"Registered with validator: {v}"),
            ("INFO", "Status -> Connected (2 direct validator(s))"),
            ("INFO", f"Re-registered with {v}/// (endpoint: wss://relay.example/x)")]))
        check.equal("links", sorted(l["validator_id"] for l in get_json("/validators")),
                    [v, f"{v}///"])
        me = get_json("/synchronizers/self")
        check.equal("endpoints from the public IP", me["endpoints"], published("0.0.0.0"))

        # Three registrations, then per URL a heartbeat and a re-registration.
        requests = validator.wait_for(lambda r: len(r) >= 9)[:9]
        check.equal("paths", [p for _, p, _ in requests],
                    ["/synchronizers/register"] * 3 +
                    ["/synchronizers/heartbeat", "/synchronizers/register"] * 3)
        check.equal("registration endpoint", json.loads(requests[0][2])["endpoint"],
                    "wss://relay.example/x")
        check.equal("re-registration", json.loads(requests[4][2]),
                    {"endpoint": "wss://relay.example/x", "peer_id": me["peer_id"],
                     "region": "auto", "sync_id": me["sync_id"]})
    finally:
        node.stop()


# ---- IPv6 and `status` without a node ----------------------------------------------------

@case()
def ipv6_api_address(check, work):
    node = Node(["--api-addr", "[::1]:7080", "--validator", "http://127.0.0.1:1"], work)
    try:
        check_serving(check, node, "[::1]", "[::1]", "http://[::1]:7080")
        check.true("listening line", ("INFO", "Synchronizer API listening on [::1]:7080")
                   in node.log())
    finally:
        node.stop()


@case()
def status_without_a_node(check, work):
    check.equal("status", run_status(), (0, [("ERROR", "❌ Synchronizer is not responding")], ""))


# ---- driver ------------------------------------------------------------------------------

def run_case(name):
    """In the case's own namespaces: loopback up, the host name set, the case run."""
    function, host_name = CASES[name]
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    if host_name is not None:
        socket.sethostname(host_name)
    work = tempfile.mkdtemp(prefix=f"start-test-{name}-")
    check = Check()
    try:
        function(check, work)
    except Exception as error:  # a broken case reports itself like a failed check
        check.failures.append(f"{type(error).__name__}: {error}")
    finally:
        for node in Node.started:
            node.stop()
        shutil.rmtree(work)
    for failure in check.failures:
        print(f"FAIL {name}: {failure}")
    return 1 if check.failures else 0


def spawn_case(name):
    unshare = ["unshare", "-n"] + (["-u"] if CASES[name][1] is not None else [])
    done = subprocess.run([*unshare, sys.executable, os.path.abspath(__file__), BINARY,
                           "--case", name],
                          capture_output=True, timeout=120)
    return name, done.returncode, done.stdout.decode() + done.stderr.decode()


def main():
    if len(sys.argv) > 3 and sys.argv[2] == "--case":
        sys.exit(run_case(sys.argv[3]))
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
        for name, status, output in pool.map(spawn_case, CASES):
            print(output, end="")
            if status != 0:
                failed += 1
                print(f"FAIL {name}: exit status {status}")
    print(f"{len(CASES) - failed} of {len(CASES)} cases passed")
    sys.exit(1 if failed else 0)


main()
