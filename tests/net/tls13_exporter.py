"""Prints the TLS 1.3 exported keying material (RFC 8446 section 7.5) of the
session whose EXPORTER_SECRET a key-log file holds, in hex, with
python3-cryptography's HKDF (independent of the engine and of GnuTLS'
exporter):

  tls13_exporter.py KEYLOG LABEL HASH LENGTH

HASH is the suite's hash, SHA256 or SHA384; the context value is empty.
"""
import struct
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand


def expand_label(algorithm, secret, label, context, length):
    full = b"tls13 " + label
    info = struct.pack(">H", length) + bytes([len(full)]) + full + bytes([len(context)]) + context
    return HKDFExpand(algorithm, length, info).derive(secret)


def digest(algorithm, data):
    h = hashes.Hash(algorithm)
    h.update(data)
    return h.finalize()


keylog, label, hash_name, length = sys.argv[1], sys.argv[2].encode(), sys.argv[3], int(sys.argv[4])
algorithm = {"SHA256": hashes.SHA256(), "SHA384": hashes.SHA384()}[hash_name]
secret = None
with open(keylog) as f:
    for line in f:
        fields = line.split()
        if len(fields) == 3 and fields[0] == "EXPORTER_SECRET":
            secret = bytes.fromhex(fields[2])
if secret is None:
    sys.exit("no EXPORTER_SECRET in " + keylog)
derived = expand_label(algorithm, secret, label, digest(algorithm, b""), algorithm.digest_size)
print(expand_label(algorithm, derived, b"exporter", digest(algorithm, b""), length).hex())
