"""Shared pieces of the transport peer tests: a private network, the harness that drives the
library's transports, the TransportMessage binary form, and a certificate authority made at
test time.

A test that cannot run on this machine exits with SKIP (77) after saying why.
"""
import datetime
import ipaddress
import json
import os
import queue
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import private_network  # noqa: E402

SKIP = 77
# The test is given the build directory of the library, where the harness is.
HARNESS = os.path.join(sys.argv[1], "transport-harness") if len(sys.argv) > 1 else None


def skip(why):
    print(f"SKIP: {why}")
    sys.exit(SKIP)


def enter_private_network():
    """Runs the test again in a network namespace of its own with only loopback up."""
    private_network.enter_private_network("TRANSPORT_PEER_TEST_NETWORK")


def main():
    if HARNESS is None or not os.path.exists(HARNESS):
        print("usage: TEST NETWORKING_BUILD_DIR", file=sys.stderr)
        sys.exit(2)
    enter_private_network()
    unittest.main(argv=sys.argv[:1], verbosity=2)


class Harness:
    """The library's side: one request and one answer at a time."""

    def __init__(self):
        self.process = subprocess.Popen([HARNESS], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, bufsize=1)
        self.answers = queue.Queue()
        self.log = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.answers.put(json.loads(line))
        self.answers.put(None)

    def request(self, op, timeout=60, **members):
        self.process.stdin.write(json.dumps(dict(op=op, **members)) + "\n")
        self.process.stdin.flush()
        answer = self.answers.get(timeout=timeout)
        if answer is None:
            raise AssertionError(f"the harness ended during {op}")
        self.log.extend(answer.pop("log"))
        return answer

    def ok(self, op, **members):
        answer = self.request(op, **members)
        if not answer["ok"]:
            raise AssertionError(f"{op} failed: {answer}")
        return answer

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)
        self.process.stdout.close()


def pattern(message_id, size):
    return bytes((7 * i + message_id) % 256 for i in range(size))


def encode_message(message_id, payload, timestamp="2024-01-02T03:04:05Z"):
    """The binary form: id, payload length and payload, time text length and text."""
    text = timestamp.encode()
    return (struct.pack("<QQ", message_id, len(payload)) + payload +
            struct.pack("<Q", len(text)) + text)


def decode_message(data):
    message_id, size = struct.unpack_from("<QQ", data, 0)
    payload = data[16:16 + size]
    (text_size,) = struct.unpack_from("<Q", data, 16 + size)
    text = data[24 + size:24 + size + text_size].decode()
    return message_id, payload, text


class CertificateAuthority:
    """A CA made at test time, with leaves of several key types and validity periods. Files go
    to a temporary directory removed at exit."""

    def __init__(self, name="Test CA", directory=None):
        from cryptography import x509
        from cryptography.hazmat.primitives import hashes
        from cryptography.hazmat.primitives.asymmetric import rsa
        from cryptography.x509.oid import NameOID
        self.directory = directory or tempfile.mkdtemp(prefix="transport-ca-")
        self.name = name
        self.key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
        now = datetime.datetime.utcnow()
        self.certificate = (
            x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
            .public_key(self.key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False,
                                         key_encipherment=False, data_encipherment=False,
                                         key_agreement=False, key_cert_sign=True, crl_sign=True,
                                         encipher_only=False, decipher_only=False), critical=True)
            .sign(self.key, hashes.SHA256()))
        self.pem = self._write(name.replace(" ", "_") + ".pem", self._certificate_pem(self.certificate))
        self.key_pem = self._write(name.replace(" ", "_") + ".key", self._key_pem(self.key))

    def _write(self, name, data):
        path = os.path.join(self.directory, name)
        with open(path, "wb") as out:
            out.write(data)
        return path

    @staticmethod
    def _certificate_pem(certificate):
        from cryptography.hazmat.primitives import serialization
        return certificate.public_bytes(serialization.Encoding.PEM)

    @staticmethod
    def _key_pem(key):
        from cryptography.hazmat.primitives import serialization
        return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                 serialization.NoEncryption())

    @staticmethod
    def new_key(kind):
        from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa
        if kind == "p256":
            return ec.generate_private_key(ec.SECP256R1())
        if kind == "p384":
            return ec.generate_private_key(ec.SECP384R1())
        if kind == "ed25519":
            return ed25519.Ed25519PrivateKey.generate()
        if kind == "rsa":
            return rsa.generate_private_key(public_exponent=65537, key_size=2048)
        raise ValueError(kind)

    def issue(self, label, names=("localhost", "127.0.0.1"), kind="p256", valid_from=-3600,
              valid_for=86400, digest="sha256"):
        """A leaf for `names` valid from now + valid_from seconds for valid_for seconds. Returns
        (certificate file, key file). `digest` "sha1" or "pss" (RSA-PSS with SHA-256) has the
        CA sign through openssl(1), which does both."""
        from cryptography import x509
        from cryptography.hazmat.primitives import hashes
        from cryptography.x509.oid import NameOID
        key = self.new_key(kind)
        key_path = self._write(label + ".key", self._key_pem(key))
        alt_names = []
        for name in names:
            try:
                alt_names.append(x509.IPAddress(ipaddress.ip_address(name)))
            except ValueError:
                alt_names.append(x509.DNSName(name))
        cert_path = os.path.join(self.directory, label + ".pem")
        if digest in ("sha1", "pss"):
            self._issue_with_openssl(label, key_path, cert_path, names, digest)
            return cert_path, key_path
        now = datetime.datetime.utcnow()
        certificate = (
            x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, names[0])]))
            .issuer_name(self.certificate.subject).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now + datetime.timedelta(seconds=valid_from))
            .not_valid_after(now + datetime.timedelta(seconds=valid_from + valid_for))
            .add_extension(x509.SubjectAlternativeName(alt_names), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .sign(self.key, hashes.SHA256()))
        self._write(label + ".pem", self._certificate_pem(certificate))
        return cert_path, key_path

    def _issue_with_openssl(self, label, key_path, cert_path, names, digest):
        csr = os.path.join(self.directory, label + ".csr")
        extensions = os.path.join(self.directory, label + ".ext")
        alt = ",".join(("IP:" if _is_ip(n) else "DNS:") + n for n in names)
        with open(extensions, "w") as out:
            out.write(f"subjectAltName={alt}\nbasicConstraints=critical,CA:FALSE\n")
        subprocess.run(["openssl", "req", "-new", "-key", key_path, "-subj", "/CN=" + names[0],
                        "-out", csr], check=True, capture_output=True)
        command = ["openssl", "x509", "-req", "-in", csr, "-CA", self.pem, "-CAkey", self.key_pem,
                   "-set_serial", str(int.from_bytes(os.urandom(8), "big")), "-days", "1",
                   "-extfile", extensions, "-out", cert_path]
        if digest == "sha1":
            command += ["-sha1"]
        else:
            command += ["-sha256", "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:-1"]
        subprocess.run(command, check=True, capture_output=True)


def _is_ip(name):
    try:
        ipaddress.ip_address(name)
        return True
    except ValueError:
        return False
