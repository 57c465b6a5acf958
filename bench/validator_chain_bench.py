#!/usr/bin/python3
"""Blocks committed per second by four validator processes (validator-test-node) over the
overlay, and the catch-up rate of a fifth validator started behind them, in a private network
namespace.

  validator_chain_bench.py BUILD_DIR [--seconds N] [--records N] [--durability page-cache|device]
                           [--behind N] [--cpus LIST]

Four validators make blocks as fast as they can (no block interval) for --seconds after a
warm-up, each block carrying about --records session records; the rate is the committed height
over that time. With --behind N, the chain runs until it is N blocks long; then a fifth
process that is not in the list starts on an empty store and catches up from the four: its
rate is what it applied over the time from its start to its catch-up event. --cpus pins every process
(taskset). Prints one line per figure."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "networking", "tests"))
import validator_chain_test as chain  # noqa: E402


def option(args, name, default):
    return type(default)(args[args.index(name) + 1]) if name in args else default


def main():
    args = sys.argv[1:]
    if not args:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    build = os.path.join(os.path.abspath(args[0]), "networking")
    seconds = option(args, "--seconds", 10.0)
    records = option(args, "--records", 0)
    durability = option(args, "--durability", "page-cache")
    behind = option(args, "--behind", 0)
    cpus = option(args, "--cpus", "")
    program = os.path.join(build, "validator-test-node")
    # Every vote logs an INFO line; the figures are of the chain, not of the logger.
    os.environ.setdefault("VALIDATOR_LOG", "warn")
    chain.enter_private_network("VALIDATOR_CHAIN_BENCH_NETWORK")

    work = tempfile.mkdtemp(prefix="validator-bench-")
    running = [f"v{i}" for i in range(1, 5)]
    procs = {}
    try:
        entries, seeds = [], {}
        for name in running:
            os.mkdir(os.path.join(work, name))
            out = subprocess.run([program, "identity"], cwd=os.path.join(work, name),
                                 capture_output=True, text=True, timeout=30).stdout
            peer_id = next(json.loads(l) for l in out.splitlines() if l.startswith("{"))["peer_id"]
            seeds[name] = os.urandom(32)
            entries.append({"id": name, "public_key": chain.ed25519_public_key(seeds[name]).hex(),
                            "peer_id": peer_id, "endpoint": f"{name}.example:9000", "stake": 100})
        validators_file = os.path.join(work, "validators.json")
        with open(validators_file, "w") as f:
            json.dump(entries, f)
        address = {e["id"]: f"/ip4/127.0.0.{i + 2}/tcp/9000/p2p/{e['peer_id']}"
                   for i, e in enumerate(entries)}
        pin = ["taskset", "-c", cpus] if cpus else []

        def start(name):
            common = ["--validators", validators_file, "--durability", durability,
                      "--block-interval-ms", "0", "--data-dir", "./data"]
            if name == "late":
                # Signs nothing and leads nothing, so the chain runs on without it; it catches up
                # from the four as a restarted validator would.
                os.mkdir(os.path.join(work, name))
                argv = pin + [program, "run", "--id", name, "--listen", "/ip4/127.0.0.7/tcp/9000",
                              *common, *[x for v in running for x in ("--bootstrap", address[v])]]
            else:
                i = int(name[1:])
                argv = pin + [program, "run", "--id", name, "--listen",
                              f"/ip4/127.0.0.{i + 1}/tcp/9000", "--key-seed", seeds[name].hex(),
                              "--records-per-block", str(records), *common]
                for j in range(1, i):
                    argv += ["--bootstrap", address[f"v{j}"]]
            procs[name] = chain.Process(name, argv, os.path.join(work, name),
                                        os.path.join(work, name + ".log"))

        for name in running:
            start(name)
        for name in running:
            procs[name].wait("started")
        chain.wait_until("the chain starts", lambda: min(procs[n].height() for n in running) >= 20, 60)
        time.sleep(2)
        first = min(procs[n].height() for n in running)
        began = time.monotonic()
        time.sleep(seconds)
        last = min(procs[n].height() for n in running)
        elapsed = time.monotonic() - began
        print(f"blocks_per_s {(last - first) / elapsed:.1f} durability={durability} records={records} "
              f"({last - first} blocks in {elapsed:.1f} s)")

        if behind:
            chain.wait_until(f"the chain reaches {behind}",
                             lambda: min(procs[n].height() for n in running) >= behind, 3600)
            late = "late"
            start(late)
            started = time.monotonic()
            caught = procs[late].wait("catchup", timeout=600)
            took = time.monotonic() - started
            print(f"catchup_blocks_per_s {caught['applied'] / took:.1f} ({caught['applied']} blocks in "
                  f"{took:.1f} s from process start, stop {caught['stop']})")
    finally:
        for proc in procs.values():
            try:
                proc.stop()
            except Exception:
                pass
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
