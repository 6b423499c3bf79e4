#!/usr/bin/python3
"""An independent reader and writer of Ondrix certificate-store files.

Written from the file format alone, with hashlib and the `cryptography`
package; it shares no code with the library, so the tests that run it check
the format itself.

  certstore_file.py read  FILE PASSWORD_HEX         prints {"salt", "document"}
  certstore_file.py write FILE PASSWORD_HEX DOC     DOC: a JSON file, or "-"
                                                     for a file without a body
Exit status: 0 on success; 1 with the reason on standard error.

Layout: 32-byte field holding "Ondrix CertStore", version byte 1, flags byte,
16 zero bytes, 16-byte salt, SHA-256 of bytes 0-65 and the body, then the
body: a 16-byte IV and the AES-256-CBC (PKCS#7) ciphertext of the document's
compact, key-sorted JSON text. The AES key is PBKDF2-HMAC-SHA1 (fixed salt,
15000 rounds) of the bytes of the hex text component + password + salt.
"""

import hashlib
import json
import os
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

MAGIC = b"Ondrix CertStore"
HEADER_LENGTH = 98
VERSION_OFFSET = 32
SALT_OFFSET = 50
DIGEST_OFFSET = 66

# The constants of the library's key derivation, as recorded in its code.
PBKDF2_SALT = b"0434541e-578b-4796-b270-3dc9befcb765"
PBKDF2_ROUNDS = 15000
BUILT_IN_KEY_COMPONENT = bytes.fromhex(
    "7d9306482df50af5ba9acdc839df19a89968758ae0fed75037d779147ac093ea"
    "035b3cfe793f883f5c2377e451b10903b3dc23e024281eccd738f187cd9a402c")

DOCUMENT_KEYS = {"certificates", "id", "kvp"}
ELEMENT_KEYS = {"certificatePem", "id", "privateKeyPem", "tags"}
PAIR_KEYS = {"key", "value"}


class FormatError(Exception):
    pass


def key_component():
    setting = os.environ.get("ONDRIX_CERTSTORE_KEY_COMPONENT", "")
    return bytes.fromhex(setting) if setting else BUILT_IN_KEY_COMPONENT


def store_key(password_hex, salt):
    key_text = key_component().hex().upper() + password_hex + salt.hex().upper()
    return hashlib.pbkdf2_hmac("sha1", bytes.fromhex(key_text), PBKDF2_SALT, PBKDF2_ROUNDS, 32)


def compact(document):
    return json.dumps(document, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def check_document(document, text):
    if compact(document) != text:
        raise FormatError("document text is not compact, key-sorted JSON")
    if set(document) != DOCUMENT_KEYS:
        raise FormatError("document keys %s" % sorted(document))
    for element in document["certificates"]:
        if set(element) != ELEMENT_KEYS or not all(isinstance(v, str) for v in element.values()):
            raise FormatError("element keys %s" % sorted(element))
    for pair in document["kvp"]:
        if set(pair) != PAIR_KEYS:
            raise FormatError("pair keys %s" % sorted(pair))


def read_store(path, password_hex):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < HEADER_LENGTH:
        raise FormatError("file of %d bytes is shorter than the header" % len(data))
    if data[:16] != MAGIC or data[16:32] != bytes(16):
        raise FormatError("bad magic field")
    if data[VERSION_OFFSET] != 1:
        raise FormatError("version %d" % data[VERSION_OFFSET])
    if data[33] != 0 or data[34:SALT_OFFSET] != bytes(16):
        raise FormatError("flags or reserved bytes not zero")
    salt = data[SALT_OFFSET:DIGEST_OFFSET]
    body = data[HEADER_LENGTH:]
    if hashlib.sha256(data[:DIGEST_OFFSET] + body).digest() != data[DIGEST_OFFSET:HEADER_LENGTH]:
        raise FormatError("digest mismatch")
    if not body:
        return {"salt": salt.hex(), "document": None}
    if len(body) < 32 or len(body) % 16 != 0:
        raise FormatError("body of %d bytes is not an IV and whole blocks" % len(body))
    decryptor = Cipher(algorithms.AES(store_key(password_hex, salt)), modes.CBC(body[:16])).decryptor()
    padded = decryptor.update(body[16:]) + decryptor.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    try:
        plain = unpadder.update(padded) + unpadder.finalize()
    except ValueError:
        raise FormatError("padding check failed (wrong key)")
    text = plain.decode("utf-8")
    document = json.loads(text)
    check_document(document, text)
    return {"salt": salt.hex(), "document": document}


def write_store(path, password_hex, document):
    salt = os.urandom(16)
    head = MAGIC + bytes(16) + bytes([1, 0]) + bytes(16) + salt
    body = b""
    if document is not None:
        padder = padding.PKCS7(128).padder()
        padded = padder.update(compact(document).encode("utf-8")) + padder.finalize()
        iv = os.urandom(16)
        encryptor = Cipher(algorithms.AES(store_key(password_hex, salt)), modes.CBC(iv)).encryptor()
        body = iv + encryptor.update(padded) + encryptor.finalize()
    digest = hashlib.sha256(head + body).digest()
    with open(path, "wb") as f:
        f.write(head + digest + body)


def main(argv):
    try:
        if len(argv) == 4 and argv[1] == "read":
            print(json.dumps(read_store(argv[2], argv[3])))
        elif len(argv) == 5 and argv[1] == "write":
            document = None
            if argv[4] != "-":
                with open(argv[4], encoding="utf-8") as f:
                    document = json.load(f)
            write_store(argv[2], argv[3], document)
        else:
            print(__doc__, file=sys.stderr)
            return 1
    except (FormatError, OSError, ValueError) as error:
        print("certstore_file: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
