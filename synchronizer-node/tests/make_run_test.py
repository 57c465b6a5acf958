"""What a newcomer's `make run` does once the build is there: the built binary started as
`synchronizer-node start` with no options, in a fresh directory, answers "/health" on its
default API address. It runs in a network namespace of its own (the default ports are free
there and the public gateway is out of reach) and is ended by its process id."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

BINARY = os.path.abspath(sys.argv[1])

# Inside the namespace: starts the node, polls "/health", ends the node; prints the answer.
PROBE = r"""
import json, os, subprocess, sys, time, urllib.request
node = subprocess.Popen([sys.argv[1], "start"], stdout=subprocess.DEVNULL,
                        stderr=subprocess.PIPE)
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
answer = None
deadline = time.monotonic() + 20
while answer is None and time.monotonic() < deadline and node.poll() is None:
    try:
        with opener.open("http://127.0.0.1:7080/health", timeout=1) as reply:
            answer = {"status": reply.status, "body": json.loads(reply.read())}
    except OSError:
        time.sleep(0.05)
exited = node.poll()
if exited is None:
    os.kill(node.pid, 9)
node.wait()
print(json.dumps({"answer": answer, "exited": exited, "stderr": node.stderr.read().decode()}))
"""


def main():
    work = tempfile.mkdtemp(prefix="make-run-test-")
    try:
        environment = {k: v for k, v in os.environ.items() if k != "SYNCHRONIZER_LOG"}
        done = subprocess.run(
            ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" -c "$1" "$2"',
             sys.executable, PROBE, BINARY],
            cwd=work, env=environment, capture_output=True, timeout=60)
        if done.returncode != 0:
            print(f"FAIL probe: {done.stderr.decode()}")
            sys.exit(1)
        result = json.loads(done.stdout)
        failures = []
        if result["exited"] is not None:
            failures.append(f"the node ended by itself ({result['exited']}): {result['stderr']}")
        answer = result["answer"]
        if answer is None or answer["status"] != 200 or answer["body"].get("status") != "ok":
            failures.append(f"/health answered {answer}")
        if not os.path.isdir(os.path.join(work, "sync-data", "snapshots")):
            failures.append("./sync-data/snapshots was not created in the working directory")
    finally:
        shutil.rmtree(work)
    for failure in failures:
        print("FAIL", failure)
    sys.exit(1 if failures else 0)


main()
