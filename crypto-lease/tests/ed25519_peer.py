"""Ed25519 on the Python side of the lease signature tests (the `cryptography` package).

    ed25519_peer.py PUBLIC MESSAGE SIGNATURE SEED

Verifies SIGNATURE over MESSAGE with PUBLIC, then signs MESSAGE with the key of SEED and prints
"<verified: yes|no> <public key> <signature>". Every argument and output is lower-case hex.
"""
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import (Ed25519PrivateKey,
                                                               Ed25519PublicKey)

public, message, signature, seed = (bytes.fromhex(arg) for arg in sys.argv[1:5])
try:
    Ed25519PublicKey.from_public_bytes(public).verify(signature, message)
    verified = "yes"
except InvalidSignature:
    verified = "no"
key = Ed25519PrivateKey.from_private_bytes(seed)
raw = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
print(verified, raw.hex(), key.sign(message).hex())
