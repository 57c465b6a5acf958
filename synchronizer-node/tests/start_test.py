"""`start` up to its address checks, driven through the built binary: the derived identity and
region, the storage directory, and the start-up errors that end the process."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

BINARY = os.path.abspath(sys.argv[1])
LOG_LINE = re.compile(r"^\S+Z +(ERROR|WARN|INFO|DEBUG|TRACE) ThreadId\(\d+\) \d+: (.*)$")

# Sets the host name in a UTS namespace of its own, then becomes the node program.
WITH_HOST_NAME = ("import os, socket, sys; socket.sethostname(bytes.fromhex(sys.argv[1])); "
                  "os.execv(sys.argv[2], sys.argv[2:])")


def run(args, host_name, cwd):
    environment = {k: v for k, v in os.environ.items() if k != "SYNCHRONIZER_LOG"}
    environment["NO_COLOR"] = "1"
    command = [BINARY, *args]
    if host_name is not None:
        command = ["unshare", "-u", "/usr/bin/python3", "-c", WITH_HOST_NAME, host_name.hex(),
                   *command]
    done = subprocess.run(command, capture_output=True, env=environment, cwd=cwd, timeout=60)
    logs = []
    for line in done.stdout.decode().splitlines():
        match = LOG_LINE.match(line)
        logs.append((match.group(1), match.group(2)) if match else ("not a log line", line))
    return done.returncode, logs, done.stderr.decode()


def main():
    work = tempfile.mkdtemp(prefix="start-test-")
    failures = []
    try:
        a_file = os.path.join(work, "file")
        with open(a_file, "w") as out:
            out.write("x")
        fresh = os.path.join(work, "fresh", "data")
        bad_address = ["--api-addr", "localhost:7080"]
        # (name, arguments, host name, log lines, standard error, directory that must exist)
        cases = [
            ("host name lowered, spaces made hyphens",
             ["start", "--storage-dir", fresh, *bad_address], b"Build Box 7",
             [("INFO", f"Storage directory: {fresh}"),
              ("INFO", "Starting synchronizer node: id=sync-build-box-7, region=auto")],
             "Error: invalid socket address syntax\n", fresh),
            ("host name beyond ASCII",
             ["start", "--storage-dir", fresh, *bad_address], "Bäckerei ΟΣ".encode(),
             [("INFO", f"Storage directory: {fresh}"),
              ("INFO", "Starting synchronizer node: id=sync-bäckerei-ος, region=auto")],
             "Error: invalid socket address syntax\n", fresh),
            ("host name not UTF-8",
             ["start", "--storage-dir", fresh, *bad_address], b"box\xff",
             [("INFO", f"Storage directory: {fresh}"),
              ("INFO", "Starting synchronizer node: id=sync-unknown, region=auto")],
             "Error: invalid socket address syntax\n", fresh),
            ("id and region as supplied, relative storage path",
             ["start", "--id", "My Node", "--region", "eu", "--storage-dir", "rel/dir",
              "--api-addr", "[::1]7080"], None,
             [("INFO", "Storage directory: rel/dir"),
              ("INFO", "Starting synchronizer node: id=My Node, region=eu")],
             "Error: invalid socket address syntax\n", os.path.join(work, "rel", "dir")),
            ("storage directory names a file",
             ["start", "--storage-dir", a_file, *bad_address], None,
             [], "Error: Not a directory\n", None),
        ]
        for name, args, host_name, logs, stderr, directory in cases:
            status, got_logs, got_stderr = run(args, host_name, work)
            if status != 1:
                failures.append(f"{name}: exit status {status}")
            if got_logs != logs:
                failures.append(f"{name}: log lines {got_logs!r}")
            if got_stderr != stderr:
                failures.append(f"{name}: standard error {got_stderr!r}")
            if directory and not os.path.isdir(directory):
                failures.append(f"{name}: {directory} was not created")
    finally:
        shutil.rmtree(work)

    for failure in failures:
        print("FAIL", failure)
    sys.exit(1 if failures else 0)


main()
