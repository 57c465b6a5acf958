"""The process entry's streams and exit statuses, driven through the built binary."""
import os
import subprocess
import sys

BINARY = sys.argv[1]


def run(args, **env):
    environment = {k: v for k, v in os.environ.items() if k not in ("SYNCHRONIZER_LOG", "NO_COLOR")}
    environment.update(env)
    return subprocess.run([BINARY, *args], capture_output=True, env=environment, timeout=60)


def main():
    failures = []

    # No arguments at all is a usage error: text on standard error, status 2, no log line.
    done = run([])
    if done.returncode != 2 or done.stdout or not done.stderr:
        failures.append(f"no arguments: status {done.returncode}, stdout {done.stdout!r}")

    # A filter piece that does not parse gives one notice; the rest of the filter stands.
    done = run([], SYNCHRONIZER_LOG="a=b=c,warn")
    notices = [l for l in done.stderr.decode().splitlines() if l.startswith("ignoring ")]
    if len(notices) != 1 or not notices[0].startswith("ignoring `a=b=c`: "):
        failures.append(f"filter notice: {done.stderr!r}")

    for failure in failures:
        print("FAIL", failure)
    sys.exit(1 if failures else 0)


main()
