#!/usr/bin/env python3
"""Makes the test key pair for update feeds: the seed (base64) into FILE, the public key (base64)
into FILE.pub. Run by the build when it is configured; the files stay in the build tree."""
import base64
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

key = ed25519.Ed25519PrivateKey.generate()
seed = key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw, serialization.NoEncryption())
pub = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
with open(sys.argv[1], "w") as f:
    f.write(base64.b64encode(seed).decode() + "\n")
with open(sys.argv[1] + ".pub", "w") as f:
    f.write(base64.b64encode(pub).decode() + "\n")
