#!/usr/bin/python3
"""The far end of the shared-key UDP media path, for the streamer tests.

Written from the datagram format alone (no code shared with the engine):
version 1, reserved, op, 64-bit session id (network order), in encrypted mode
a 32-bit counter (network order), then the payload; in encrypted mode the
whole is sealed as one message, an IV field (16 random bytes, or a 2-byte
index into the IV pool) in front of AES-256-CBC (PKCS#7) or ChaCha20
ciphertext, under PBKDF2-HMAC-SHA1(password bytes, salt, 15000, 32).

Binds 127.0.0.1:0, prints "ready <port>", then answers one JSON line per
command line on stdin:
  recv <ms>                          next datagram from the streamer, opened
  send <op> <counter> <session> <hex> a datagram to the streamer
  sendmany <n> <step> <op> <counter> <session> [<hex>]
                                     n datagrams to the streamer, the counter
                                     growing by step from one to the next
  raw <hex> [<n>]                    bytes as they are (- for none), to the
                                     streamer, n times (1)
  other <hex> [<n>]                  the same from another port of this host
  close                              closes the port: the streamer's datagrams
                                     then meet a closed port (ICMP port
                                     unreachable)
  open                               binds the same port again
"""
import argparse
import json
import os
import select
import socket
import struct
import sys

from cryptography.hazmat.primitives import hashes, padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

SALT = b"0434541e-578b-4796-b270-3dc9befcb765"


def pbkdf2(data, length, iterations):
    return PBKDF2HMAC(algorithm=hashes.SHA1(), length=length, salt=SALT, iterations=iterations).derive(data)


def key_material(key, count, pepper):
    """The deterministic pool: AES-256-ECB over a PBKDF2 feedback buffer."""
    aes_key = pbkdf2(key, 32, 15000)
    feedback = bytearray(pbkdf2(key + pepper, 512, 10000))
    enc = Cipher(algorithms.AES(aes_key), modes.ECB()).encryptor()
    out = bytearray()
    while len(out) < count:
        chunk = enc.update(bytes(feedback[:511]))
        feedback[:len(chunk)] = chunk
        out += chunk
    return bytes(out[:count])


class Sealer:
    def __init__(self, crypto_type, password, iv_bytes, pepper):
        self.aes = crypto_type in (1, 2)
        self.key = pbkdf2(bytes.fromhex(password.replace(":", "")), 32, 15000)
        self.count = iv_bytes // 2
        self.pool = key_material(self.key, iv_bytes, pepper) if iv_bytes else None

    def _iv(self, index):
        # 16 bytes from the index on, continuing at the start past the count.
        take = self.pool[index:self.count] + self.pool[:16]
        return take[:16]

    def _cipher(self, iv):
        if self.aes:
            return Cipher(algorithms.AES(self.key), modes.CBC(iv))
        return Cipher(algorithms.ChaCha20(self.key, iv), mode=None)

    def seal(self, clear):
        if self.pool is not None:
            index = struct.unpack("!H", os.urandom(2))[0] % self.count
            field, iv = struct.pack("!H", index), self._iv(index)
        else:
            field = iv = os.urandom(16)
        if self.aes:
            padder = padding.PKCS7(128).padder()
            clear = padder.update(clear) + padder.finalize()
        enc = self._cipher(iv).encryptor()
        return field + enc.update(clear) + enc.finalize()

    def open(self, datagram):
        if self.pool is not None:
            index = struct.unpack("!H", datagram[:2])[0]
            if index >= self.count:
                raise ValueError("IV index %d outside the pool" % index)
            iv, body = self._iv(index), datagram[2:]
        else:
            iv, body = datagram[:16], datagram[16:]
        dec = self._cipher(iv).decryptor()
        clear = dec.update(body) + dec.finalize()
        if self.aes:
            unpadder = padding.PKCS7(128).unpadder()
            clear = unpadder.update(clear) + unpadder.finalize()
        return clear


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--crypto", type=int, default=0)
    parser.add_argument("--password", default="")
    parser.add_argument("--iv-bytes", type=int, default=0)
    parser.add_argument("--pepper", default="")
    args = parser.parse_args()
    sealer = Sealer(args.crypto, args.password, args.iv_bytes, args.pepper.encode()) if args.password else None
    header = 15 if sealer else 11

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind(("127.0.0.1", 0))
    streamer = None
    print("ready %d" % sock.getsockname()[1], flush=True)

    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        answer = {}
        if words[0] == "recv":
            ready, _, _ = select.select([sock], [], [], int(words[1]) / 1000.0)
            if not ready:
                answer = {"timeout": True}
            else:
                data, streamer = sock.recvfrom(65536)
                answer = {"size": len(data), "raw": data.hex()}
                try:
                    clear = sealer.open(data) if sealer else data
                    version, _, op, session = struct.unpack("!BBBQ", clear[:11])
                    answer.update(version=version, op=op, session=session, payload=clear[header:].hex())
                    if sealer:
                        answer["counter"] = struct.unpack("!I", clear[11:15])[0]
                except Exception as error:  # reported to the test, which fails on it
                    answer["error"] = str(error)
        elif words[0] in ("send", "sendmany"):
            count, step = (int(words[1]), int(words[2])) if words[0] == "sendmany" else (1, 0)
            if words[0] == "sendmany":
                words = words[2:]
            op, counter, session = int(words[1]), int(words[2]), int(words[3])
            payload = bytes.fromhex(words[4]) if len(words) > 4 else b""
            sent = 0
            for i in range(count):
                clear = struct.pack("!BBBQ", 1, 0, op, session)
                if sealer:
                    clear += struct.pack("!I", (counter + i * step) & 0xFFFFFFFF)
                clear += payload
                sent += sock.sendto(sealer.seal(clear) if sealer else clear, streamer)
            answer = {"sent": sent}
        elif words[0] == "close":
            sock.close()
            answer = {"closed": port}
        elif words[0] == "open":
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.bind(("127.0.0.1", port))
            answer = {"open": port}
        elif words[0] in ("raw", "other"):
            data = b"" if words[1] == "-" else bytes.fromhex(words[1])
            count = int(words[2]) if len(words) > 2 else 1
            source = sock if words[0] == "raw" else other
            answer = {"sent": sum(source.sendto(data, streamer) for _ in range(count))}
        print(json.dumps(answer), flush=True)


if __name__ == "__main__":
    main()
