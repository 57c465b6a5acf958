"""What the peer tests and soaks share: running a script in a network namespace of its own,
where its fixed addresses and ports are free whatever else runs on the machine.

    sys.path.insert(0, os.path.join(<the script's folder>, "..", "..", "scripts"))
    from private_network import enter_private_network
"""
import os
import shutil
import subprocess
import sys

SKIP = 77


def _give_up(why, on_failure):
    if on_failure == "skip":
        print(f"SKIP: {why}")
        sys.exit(SKIP)
    if on_failure == "fail":
        sys.exit(why)


def enter_private_network(flag, setup=("ip link set lo up",), on_failure="skip"):
    """Runs the calling script again, with its arguments, in a network namespace of its own
    (`flag` names the environment variable that marks the second run), then runs the `setup`
    commands there (by default: loopback up). Where no namespace can be made, `on_failure`
    decides: "skip" exits with 77 and the reason, "fail" exits with the reason, "stay" goes on
    where it is."""
    if os.environ.get(flag) == "1":
        for command in setup:
            done = subprocess.run(command.split(), capture_output=True)
            if done.returncode != 0:
                _give_up(f"cannot set up the test network ({command}): "
                         f"{done.stderr.decode().strip()}", on_failure if on_failure != "stay" else "fail")
        return
    if shutil.which("unshare") is None:
        _give_up("unshare(1) is not installed", on_failure)
        return
    probe = subprocess.run(["unshare", "-n", "true"], capture_output=True)
    if probe.returncode != 0:
        _give_up("cannot make a private network namespace: " + probe.stderr.decode().strip(),
                 on_failure)
        return
    environment = dict(os.environ, **{flag: "1"})
    os.execvpe("unshare", ["unshare", "-n", sys.executable, *sys.argv], environment)
