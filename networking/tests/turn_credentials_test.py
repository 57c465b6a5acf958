"""TURN credentials and ICE descriptions checked by independent code: every password is rebuilt
with Python's hmac and hashlib, and every URL is read back by aiortc, the client that would use
them."""
import base64
import hashlib
import hmac
import json
import os
import subprocess
import sys

try:
    from aiortc.rtcicetransport import parse_stun_turn_uri
except ImportError as error:
    print(f"skipped: aiortc is not installed for /usr/bin/python3 ({error})")
    sys.exit(77)

HARNESS = os.path.join(sys.argv[1], "turn-stun-harness")
# The text every relay sharing a node secret puts before it to make the credential key.
PREFIX = b"brenvoskel-turn-credential"

DEFAULTS = {
    "realm": "brenvoskel", "optional_text": None, "credential_ttl_secs": 3600,
    "setting_a": 10, "setting_b": 10485760, "setting_c": 600, "stun_port": 3478,
    "tcp_port": 3479, "relay_port_min": 49152, "relay_port_max": 65535,
    "enable_stun": True, "enable_turn": True,
}


def harness(*args):
    done = subprocess.run([HARNESS, *args], capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise RuntimeError(f"{args[0]}: status {done.returncode}: {done.stderr}")
    return json.loads(done.stdout)


def expected_password(secret, username):
    key = hashlib.sha256(PREFIX + secret).digest()
    return base64.b64encode(hmac.new(key, username.encode(), hashlib.sha256).digest()).decode()


def main():
    failures = []

    cases = [
        (b"node secret", 1700000000, "alice", 3600),
        (b"", 0, "bob", 1),
        (bytes(range(256)), 1800000000, "carol:with:colons", 86400),
        (b"\x00\xff" * 40, 4102444800, "d\u00e9j\u00e0 vu", 0),
        (b"k", 1700000000, "saturated", 2**64 - 1),
    ]
    for secret, now, user, ttl in cases:
        config = dict(DEFAULTS, credential_ttl_secs=ttl)
        got = harness("credentials", json.dumps(config), secret.hex(), str(now), user)
        expires = min(now + ttl, 2**64 - 1)
        username = f"{expires}:{user}"
        want = {"username": username, "expires_at": expires, "user_id": user,
                "realm": "brenvoskel", "password": expected_password(secret, username)}
        for key, value in want.items():
            if got[key] != value:
                failures.append(f"{user}: {key} {got[key]!r}, expected {value!r}")
        if len(got["password"]) != 44 or not got["password"].endswith("=") or got["password"].endswith("=="):
            failures.append(f"{user}: password {got['password']!r}")

    # Every URL of every description parses in aiortc to the host, port and transport meant.
    for host in (None, "198.51.100.7", "relay.example.net"):
        for stun, turn in ((True, True), (True, False), (False, True), (False, False)):
            config = dict(DEFAULTS, enable_stun=stun, enable_turn=turn, stun_port=5349, tcp_port=443)
            ice = harness("ice-config", json.dumps(config), "00", "1700000000", host or "-", "eve")
            name = f"host {host} stun {stun} turn {turn}"
            want_host = host or "127.0.0.1"
            want = ([("stun", want_host, 5349, None)] if stun else []) + (
                [("turn", want_host, 5349, "udp"), ("turn", want_host, 443, "tcp")] if turn else [])
            got = []
            for url in ice["stun_urls"] + ice["turn_urls"]:
                parsed = parse_stun_turn_uri(url)
                got.append((parsed["scheme"], parsed["host"], parsed["port"], parsed.get("transport")))
            if got != want:
                failures.append(f"{name}: {got}, expected {want}")
            if ice["credential_type"] != "password":
                failures.append(f"{name}: credential type {ice['credential_type']!r}")
            if turn:
                if ice["username"] != "1700003600:eve" or ice["credential"] != expected_password(b"\x00", "1700003600:eve"):
                    failures.append(f"{name}: username {ice['username']!r} credential {ice['credential']!r}")
            elif ice["username"] is not None or ice["credential"] is not None:
                failures.append(f"{name}: a credential without TURN")

    for failure in failures:
        print("FAIL", failure)
    sys.exit(1 if failures else 0)


main()
