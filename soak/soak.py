"""The soak: the node binary for some minutes under several hundred WebSocket clients and every
fault its clients and its validator can throw at it, then checked:

- the node still answers /health;
- every island's invariants held, as its clients saw them (sequence order without gaps
  beyond messages nobody is sent, logs of at most 10000 entries, the newest ones, equal to
  what was relayed, no client left in an island after it went, nothing sent to a client the
  node dropped);
- its resident memory has come back to within a bound of where it started;
- every snapshot blob stored with a 200 answer reads back byte for byte, also after the node
  is killed with SIGKILL and started again on the same storage directory.

Run it with Debian's interpreter (python3-websockets, python3-aiohttp, python3-aiortc):
    /usr/bin/python3 soak/soak.py --node build/synchronizer-node/synchronizer-node \\
        --quic-client build/soak/soak-quic-client [--minutes 3]
It runs in a network namespace of its own (loopback and a veth pair), so the node's fixed
ports are free and nothing leaves the machine. Exit status 0 when every check held.
"""

import argparse
import asyncio
import collections
import ctypes
import multiprocessing
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "synchronizer-node", "tests"))

import aiohttp  # noqa: E402

import actors  # noqa: E402
import islands  # noqa: E402
from standin import StandIn  # noqa: E402
from tracker import Counters, Findings  # noqa: E402
from webrtc_peer_harness import NETWORK_SETUP  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "scripts"))
from private_network import enter_private_network  # noqa: E402

HOST = "127.0.0.1"
API = f"http://{HOST}:7080"
SIGNAL = f"http://{HOST}:7082"
VALIDATOR_PORT = 7090
QUIC_IDLE = 30  # the node's QUIC idle timeout, seconds
HEAP_RELEASE_PERIOD = 30  # how often the node hands free heap pages back, seconds
NETWORK_FLAG = "SOAK_PRIVATE_NETWORK"
# What the WebRTC libraries write to standard error themselves (GLib warnings, such as the
# public STUN server's name that never resolves in the private network).
LIBRARY_WARNING = re.compile(r"^\(synchronizer-node:\d+\): [\w-]+-WARNING \*\*")
LOG_LINE = re.compile(r"^\S+Z +(ERROR|WARN|INFO|DEBUG|TRACE) ThreadId\(\d+\) \d+: (.*)$")
# ERROR lines that faults injected here cause; any other ERROR line is a finding.
EXPECTED_ERRORS = ("Synchronizer WebSocket handshake failed", "Failed to connect to",
                   "Failed to register with", "Heartbeat failed for")
# Resident memory may end this much above where it started, beyond the snapshot blobs the
# store keeps in memory by design: each of the allocator's per-thread arenas (eight per core)
# keeps some freed memory for reuse. After a default run the node's allocations in use were
# back at 25 MiB while its resident size was about 50 MiB more.
RSS_SLACK = 64 << 20


def die_with_parent():
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Node:
    """The node program on the storage directory, its log in a file."""

    def __init__(self, binary, work, storage, validator, run):
        self.log_path = os.path.join(work, f"node-{run}.log")
        environment = {k: v for k, v in os.environ.items() if k != "SYNCHRONIZER_LOG"}
        environment.update(NO_COLOR="1", NO_PROXY="127.0.0.0/8,localhost", no_proxy="127.0.0.0/8,localhost")
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                [binary, "start", "--id", "soak-node", "--validator", validator, "--storage-dir",
                 storage, "--api-addr", f"{HOST}:7080"],
                stdout=log, stderr=subprocess.STDOUT, cwd=work, env=environment,
                preexec_fn=die_with_parent)

    def rss(self):
        """(resident, peak resident) bytes, or None once the process is gone."""
        try:
            with open(f"/proc/{self.process.pid}/status") as status:
                fields = dict(line.split(":", 1) for line in status)
            return int(fields["VmRSS"].split()[0]) << 10, int(fields["VmHWM"].split()[0]) << 10
        except (OSError, KeyError):
            return None

    def alive(self):
        return self.process.poll() is None

    def kill(self):
        if self.alive():
            self.process.send_signal(signal.SIGKILL)
        self.process.wait()

    def log_lines(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as log:
            for line in log:
                match = LOG_LINE.match(line.rstrip("\n"))
                yield (match.group(1), match.group(2)) if match else ("OTHER", line.rstrip("\n"))


async def wait_healthy(node, timeout=30):
    async with aiohttp.ClientSession() as session:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and node.alive():
            ok, _ = await actors.health(session, API, timeout=2)
            if ok:
                return True
            await asyncio.sleep(0.1)
    return False


def mib(size):
    return f"{size / (1 << 20):.1f} MiB"


def message_kind(message):
    """A log message with its addresses, numbers and quoted parts made generic."""
    kind = re.sub(r"\d+\.\d+\.\d+\.\d+:\d+", "ADDR", message)
    kind = re.sub(r'"[^"]*"', '"…"', kind)
    kind = re.sub(r"\d+", "N", kind)
    return kind[:110]


class Soak:
    def __init__(self, options):
        self.o = options
        self.duration = options.minutes * 60
        self.rng = random.Random(options.seed)
        self.work = options.work_dir or tempfile.mkdtemp(prefix="soak-")
        os.makedirs(self.work, exist_ok=True)
        self.storage = os.path.join(self.work, "storage")
        self.findings = Findings()
        self.faults = Counters()
        self.figures = collections.OrderedDict()
        self.rss_samples = []

    def fail(self, kind, detail=""):
        self.findings.add(kind, detail)

    async def sample_rss(self, node, stop):
        while not stop.is_set() and node.alive():
            got = node.rss()
            if got:
                self.rss_samples.append((time.monotonic(), *got))
            await asyncio.sleep(0.25)

    async def settled_rss(self, node, seconds):
        """The resident size after `seconds` without load."""
        await asyncio.sleep(seconds)
        return node.rss()[0]

    async def warm_up(self, ctx, state):
        """One of each kind of client, so that what a node sets up once (TLS, WebRTC plugins,
        thread pools) is in the baseline."""
        worker = islands.Worker({"ws_host": HOST, "ws_port": 7081, "seed": 0}, "warm")
        client = islands.PellartClient(worker, "warm-up", "warm", "warm")
        await client.open()
        await client.join({"user": "warm"})
        await client.send_stamped()
        await client.own_back(10)
        await client.close()
        async with aiohttp.ClientSession() as session:
            await actors._offer(ctx, session, SIGNAL + "/signal", 0, full=True)
            async with session.put(API + "/snapshots/warm-up", data=b"warm") as answer:
                await answer.read()
        warm_quic = ctx.stop
        ctx.stop = asyncio.Event()
        await actors.quic_clients(ctx, self.o.quic_client, time.monotonic() + 0.1, state)
        ctx.stop = warm_quic
        ctx.stats.clear()
        ctx.faults.clear()
        self.findings.merge(worker.findings.export())

    async def validator_phases(self, standin, stop):
        """The validator goes through its moods while the load runs."""
        length = max(4.0, self.duration / 12)
        for mode in ["slow", "up", "garbage", "up", "down", "up"] * 1000:
            try:
                await asyncio.wait_for(stop.wait(), length)
                return
            except asyncio.TimeoutError:
                pass
            await standin.set_mode(mode)
            self.faults[f"validator phase: {mode}"] += 1

    def start_workers(self, events, queue, drain_at):
        config = {"ws_host": HOST, "ws_port": 7081, "seed": self.o.seed, "drain_at": drain_at}
        context = multiprocessing.get_context("spawn")
        processes = [context.Process(target=islands.run, daemon=True,
                                     args=("islands", config, "islands", 0, events, queue))]
        per_worker, extra = divmod(self.o.clients, self.o.workers)
        for index in range(self.o.workers):
            slots = per_worker + (1 if index < extra else 0)
            processes.append(context.Process(target=islands.run, daemon=True,
                                             args=("churn", config, f"w{index}", slots, events, queue)))
        for process in processes:
            process.start()
        return processes

    async def collect(self, queue, count, timeout):
        reports = []
        deadline = time.monotonic() + timeout
        while len(reports) < count and time.monotonic() < deadline:
            try:
                reports.append(await asyncio.to_thread(queue.get, True, 1.0))
            except Exception:  # queue.Empty
                continue
        if len(reports) < count:
            self.fail("worker did not report", f"{count - len(reports)} missing")
        return reports

    async def run(self):
        o = self.o
        print(f"soak: {o.minutes:g} min, {o.clients} WebSocket client slots, seed {o.seed}, work {self.work}",
              flush=True)
        standin = StandIn(HOST, VALIDATOR_PORT, random.Random(o.seed + 1))
        await standin.set_mode("up")
        node = Node(o.node, self.work, self.storage, standin.url, 1)
        try:
            await self.serve_and_check(node, standin)
        finally:
            node.kill()
        await self.restart_and_read_back(standin)
        await standin.close()
        self.check_log(node, "first run")
        return self.report()

    async def serve_and_check(self, node, standin):
        o = self.o
        if not await wait_healthy(node):
            self.fail("node did not start")
            return
        ctx = actors.Context(self.rng, HOST)
        quic_state = {"last_vanish": 0.0}
        self.figures["RSS idle"] = node.rss()[0]
        await self.warm_up(ctx, quic_state)
        rss_start = await self.settled_rss(node, 5)
        self.figures["RSS start"] = rss_start

        sampling = asyncio.Event()
        sampler = asyncio.create_task(self.sample_rss(node, sampling))
        started = time.monotonic()
        deadline = started + self.duration
        drain_at = deadline - min(12.0, self.duration / 4)
        # Vanished QUIC clients live on in the node until its idle timeout: they stop early
        # enough for that to pass before the end.
        quic_stop = deadline - QUIC_IDLE - 2 if self.duration > 2.5 * QUIC_IDLE else started + self.duration / 3

        events = {name: multiprocessing.get_context("spawn").Event() for name in ("ready", "stop", "final")}
        queue = multiprocessing.get_context("spawn").Queue()
        processes = self.start_workers(events, queue, drain_at)
        await asyncio.to_thread(events["ready"].wait, 60)

        book = actors.SnapshotBook(actors.snapshot_keys(o.snapshot_keys))
        health_state = {}
        tasks = [
            asyncio.create_task(actors.misbehaving_clients(ctx, deadline)),
            asyncio.create_task(actors.snapshot_traffic(ctx, API, book)),
            asyncio.create_task(actors.quic_clients(ctx, o.quic_client, quic_stop, quic_state)),
            asyncio.create_task(actors.signalling(ctx, SIGNAL)),
            asyncio.create_task(actors.health_probe(ctx, API, health_state)),
            asyncio.create_task(self.validator_phases(standin, ctx.stop)),
        ]
        last_report = started
        while time.monotonic() < deadline and node.alive():
            await asyncio.sleep(1)
            if time.monotonic() - last_report >= 30:
                last_report = time.monotonic()
                rss = node.rss()
                print(f"soak: {last_report - started:.0f} s, RSS {mib(rss[0]) if rss else '-'}", flush=True)
        if not node.alive():
            self.fail("node died while serving", f"exit status {node.process.returncode}")

        events["stop"].set()
        ctx.stop.set()
        await standin.set_mode("up")
        for task in tasks:
            try:
                await asyncio.wait_for(task, 120)
            except Exception as error:  # a crashed actor is a broken soak, reported as such
                self.fail("soak actor failed", repr(error))
        reports = await self.collect(queue, o.workers, 120)
        events["final"].set()
        reports += await self.collect(queue, 1, 120)
        for process in processes:
            process.join(10)
        self.figures["load seconds"] = time.monotonic() - started

        # The clients' part of the checks.
        self.merge_reports(reports, ctx, standin)
        self.findings.merge(ctx.findings.export())
        for problem in standin.forward_problems():
            self.fail("validator got a broken snapshot record", problem)
        self.faults.update(ctx.faults)
        self.faults.update(standin.faults)
        self.figures.update(ctx.stats)
        self.figures["/health probes"] = health_state.get("probes", 0)
        self.figures["slowest /health answer, s"] = round(health_state.get("slowest", 0.0), 2)

        # Idle again: the node answers, and its memory has come down.
        left = quic_state["last_vanish"] + QUIC_IDLE + 2 - time.monotonic()
        if left > 0:
            await asyncio.sleep(left)
        async with aiohttp.ClientSession() as session:
            ok, _ = await actors.health(session, API)
        if not ok:
            self.fail("/health not answered after the load")
        sampling.set()
        await sampler
        rss_end = await self.settled_rss(node, HEAP_RELEASE_PERIOD + 5)
        peak = max([s[2] for s in self.rss_samples] + [node.rss()[1]])
        retained = book.retained_bytes()
        bound = rss_start + retained + RSS_SLACK
        self.figures.update({"RSS peak": peak, "RSS end": rss_end, "snapshot bytes kept in memory": retained,
                             "RSS bound": bound})
        if rss_end > bound:
            self.fail("RSS has not come back", f"end {mib(rss_end)} > bound {mib(bound)}")

        verified = await actors.read_back(ctx, API, book, "after the load")
        self.figures["snapshot blobs verified"] = verified

        # Killed in the midst of PUTs: what was answered 200 must survive.
        await actors.puts_until_killed(ctx, API, book, node.kill)
        self.faults["node killed with SIGKILL"] += 1
        self.book = book
        self.findings.merge(ctx.findings.export())
        self.ctx = ctx

    async def restart_and_read_back(self, standin):
        book = getattr(self, "book", None)
        if book is None:
            return
        book.restarted()
        ctx = actors.Context(self.rng, HOST)
        node = Node(self.o.node, self.work, self.storage, standin.url, 2)
        try:
            if not await wait_healthy(node):
                self.fail("node did not start again on its storage")
                return
            verified = await actors.read_back(ctx, API, book, "after SIGKILL and restart")
            self.figures["snapshot blobs verified after restart"] = verified
            self.figures["snapshot PUTs answered 200"] = book.stored
        finally:
            node.kill()
        self.findings.merge(ctx.findings.export())
        leftovers = [name for name in os.listdir(os.path.join(self.storage, "snapshots"))
                     if name.startswith("..put-")]
        self.figures["temporary files left by the kill"] = len(leftovers)
        self.check_log(node, "restart")

    def merge_reports(self, reports, ctx, standin):
        seen, hidden, unstamped, skipped = {}, {}, Counters(), collections.defaultdict(list)
        peak = 0
        stats = Counters()
        for report in reports:
            if "crashed" in report:
                self.fail("worker crashed", report["crashed"][-600:])
                continue
            self.findings.merge(report["findings"])
            stats.update(report["stats"])
            self.faults.update(report["faults"])
            unstamped.update(report["unstamped"])
            for island, seqs in report["skipped"].items():
                skipped[island].extend(seqs)
            peak += report["peak"]
            if report["name"] == "islands":
                seen = {island: set(seqs) for island, seqs in report["seen"].items()}
                hidden = report["hidden"]
                self.figures["slow readers closed for being behind"] = sum(s["dropped"] for s in report["slow"])
                self.figures["clients that never read, closed by the node"] = sum(report["never"])
                self.figures["island log lengths at the end"] = report["log_lengths"]
        self.figures.update(stats)
        self.figures["WebSocket clients at once (peak)"] = peak

        # A client may skip only the numbers its island's observer never saw either. Not on the
        # hostile island: its SNAPs name sequence numbers ahead of the island's, after which a
        # SYNC holds no entries, and a client that joins again never sees its own users entry.
        missed = collections.Counter()
        for island, seqs in skipped.items():
            if island in seen and island != islands.HOSTILE_ISLAND:
                missed[island] += sum(1 for s in seqs if s in seen[island])
        for island, count in missed.items():
            if count:
                self.fail("a client missed messages its island relayed", f"{island}: {count}")
        for island, count in hidden.items():
            if count > unstamped[island]:
                self.fail("island skipped sequence numbers without cause",
                          f"{island}: {count} skipped, {unstamped[island]} SENDs without a number")
        self.figures["forwarded snapshot records"] = len(standin.forwarded)

    def check_log(self, node, run):
        levels = Counters()
        unexpected = Counters()
        warnings = Counters()
        for level, message in node.log_lines():
            levels[level] += 1
            if level == "ERROR" and not message.startswith(EXPECTED_ERRORS):
                unexpected[message_kind(message)] += 1
            elif level == "WARN":
                warnings[message_kind(message)] += 1
            elif level == "OTHER" and LIBRARY_WARNING.match(message):
                levels["library warnings"] += 1
            elif level == "OTHER" and message.strip():
                unexpected["not a log line: " + message[:100]] += 1
        for kind, count in unexpected.items():
            self.fail(f"unexpected node output ({run})", f"{count} x {kind}")
        self.figures[f"node log lines ({run})"] = dict(levels)
        if run == "first run":
            self.figures["node WARN lines by kind"] = dict(warnings.most_common(12))

    def report(self):
        print("\nsoak summary")
        for name, value in self.figures.items():
            if name.startswith("RSS") or name.startswith("snapshot bytes"):
                value = mib(value)
            print(f"  {name}: {value}")
        total = sum(self.faults.values())
        print(f"  faults injected: {total}")
        for kind, count in sorted(self.faults.items()):
            print(f"    {kind}: {count}")
        if not self.findings:
            print("soak: every check held")
            return 0
        print(f"soak: {sum(self.findings.counts.values())} findings")
        for kind, count in self.findings.counts.most_common():
            print(f"  {kind}: {count}")
            for detail in self.findings.details[kind]:
                print(f"      {detail}")
        return 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--node", required=True, help="the synchronizer-node binary")
    parser.add_argument("--quic-client", required=True, help="the soak-quic-client binary")
    parser.add_argument("--minutes", type=float, default=3.0, help="how long the load runs")
    parser.add_argument("--clients", type=int, default=300, help="WebSocket client slots")
    parser.add_argument("--workers", type=int, default=3, help="processes the client slots share")
    parser.add_argument("--snapshot-keys", type=int, default=200)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--work-dir", help="where the storage directory and node logs go")
    options = parser.parse_args()
    if options.seed is None:
        options.seed = random.SystemRandom().randrange(1 << 30)
        sys.argv += ["--seed", str(options.seed)]
    options.node = os.path.abspath(options.node)
    options.quic_client = os.path.abspath(options.quic_client)
    enter_private_network(NETWORK_FLAG, setup=NETWORK_SETUP, on_failure="fail")
    sys.exit(asyncio.run(Soak(options).run()))


if __name__ == "__main__":
    main()
