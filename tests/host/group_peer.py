"""A far end of a group for the host tests, written from the wire formats and
sharing no code with the engine.

listen: binds --port (joining --group on the interface of --ifaddr when
given), prints "ready <port>", then one JSON line per datagram until --count
datagrams arrived or --timeout seconds (default 60: only a hung test ends
there) passed. Each line holds the datagram
("data", hex) and what the peer reads in it: "plain" (hex) when --password
is given (PBKDF2-HMAC-SHA1 of the password's bytes under --salt, 15000
iterations, 32 bytes; AES-256-CBC behind a 16-byte IV, PKCS#7), "rtp" for an
RTP packet (its fixed fields and, with an extension, profile and data),
"blob" for a presence blob (its 35-byte header), "presence" for a presence
descriptor.

send: sends --data (hex) to --to:--port, through the multicast interface of
--ifaddr when given.

talk: sends the datagrams of --script (a JSON list) to --to:--port, one every
"gapMs" (default 20) ms. An item with "raw" (hex) is sent as it is; other
items are RTP packets {"ssrc", "seq", "ts", "pt" (0), "marker" (0)} whose
payload is "payload" (hex) or "tone" (Hz: 160 samples of a sine at 8 kHz,
G.711 mu-law, the phase running on per SSRC), with "ext" {"flags",
"priority", "alias"} as the talker extension (profile 1912: 16-bit flags,
priority, extension flags 0x01, the alias in 16 bytes, 0 padded).
"""
import math
import argparse
import json
import select
import socket
import struct
import sys
import time
import uuid


def open_sealed(sealed, key):
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    decryptor = Cipher(algorithms.AES(key), modes.CBC(sealed[:16])).decryptor()
    padded = decryptor.update(sealed[16:]) + decryptor.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    return unpadder.update(padded) + unpadder.finalize()


def derive(password_hex, salt):
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
    password = bytes.fromhex(password_hex.replace(":", ""))
    return PBKDF2HMAC(algorithm=hashes.SHA1(), length=32, salt=salt.encode(), iterations=15000).derive(password)


def read_rtp(data):
    if len(data) < 12 or data[0] >> 6 != 2:
        return None
    first, second, seq, ts, ssrc = struct.unpack("!BBHII", data[:12])
    record = {"pt": second & 0x7F, "marker": second >> 7, "seq": seq, "ts": ts, "ssrc": ssrc}
    offset = 12 + 4 * (first & 0x0F)
    if len(data) < offset:
        return None
    if first & 0x10:
        # Raw payloads are read this way too: bytes that only look like RTP
        # are not RTP.
        if len(data) < offset + 4:
            return None
        profile, words = struct.unpack("!HH", data[offset:offset + 4])
        if len(data) < offset + 4 + 4 * words:
            return None
        record["profile"] = profile
        record["extension"] = data[offset + 4:offset + 4 + 4 * words].hex()
        offset += 4 + 4 * words
    record["payload"] = data[offset:].hex()
    return record


def read_blob(data):
    if len(data) < 35 or data[0] != 1:
        return None
    return {"payloadType": data[2], "source": str(uuid.UUID(bytes=data[3:19])),
            "target": str(uuid.UUID(bytes=data[19:35])), "payload": data[35:].hex()}


def read_presence(data):
    try:
        return json.loads(data.rstrip(b"\0").decode())
    except (ValueError, UnicodeDecodeError):
        return None


def listen(args):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", args.port))
    if args.group:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                     socket.inet_aton(args.group) + socket.inet_aton(args.ifaddr))
    key = derive(args.password, args.salt) if args.password else None
    print("ready %d" % s.getsockname()[1], flush=True)
    deadline = time.monotonic() + args.timeout
    received = 0
    while received < args.count:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([s], [], [], left)[0]:
            break
        data, _sender = s.recvfrom(65536)
        record = {"data": data.hex()}
        content = data
        if key is not None and data != b"275RR":
            content = open_sealed(data, key)
            record["plain"] = content.hex()
        record["rtp"] = read_rtp(content)
        record["blob"] = read_blob(content)
        record["presence"] = read_presence(content)
        print(json.dumps(record), flush=True)
        received += 1


def send(args):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    if args.ifaddr:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(args.ifaddr))
    s.sendto(bytes.fromhex(args.data), (args.to, args.port))
    print("sent", flush=True)


def ulaw(sample):
    """ITU-T G.711 mu-law of one 16-bit sample."""
    bias, clip = 0x84, 32635
    sign = 0x80 if sample < 0 else 0
    magnitude = min(abs(sample), clip) + bias
    exponent = 7
    while exponent > 0 and not magnitude & (0x4000 >> (7 - exponent)):
        exponent -= 1
    mantissa = (magnitude >> (exponent + 3)) & 0x0F
    return ~(sign | (exponent << 4) | mantissa) & 0xFF


def talker_extension(ext):
    alias = ext.get("alias", "").encode()[:16].ljust(16, b"\0")
    data = struct.pack("!HBB", ext.get("flags", 0), ext.get("priority", 0), 0x01) + alias
    return struct.pack("!HH", 1912, len(data) // 4) + data


def talk(args):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    phases = {}
    for item in json.loads(args.script):
        if "raw" in item:
            datagram = bytes.fromhex(item["raw"])
        else:
            ssrc = item["ssrc"]
            if "tone" in item:
                start = phases.get(ssrc, 0)
                payload = bytes(ulaw(int(12000 * math.sin(2 * math.pi * item["tone"] * (start + i) / 8000)))
                                for i in range(160))
                phases[ssrc] = start + 160
            else:
                payload = bytes.fromhex(item.get("payload", ""))
            extension = talker_extension(item["ext"]) if "ext" in item else b""
            first = 0x80 | (0x10 if extension else 0)
            second = (0x80 if item.get("marker") else 0) | item.get("pt", 0)
            datagram = struct.pack("!BBHII", first, second, item["seq"], item["ts"], ssrc) + extension + payload
        s.sendto(datagram, (args.to, args.port))
        time.sleep(item.get("gapMs", 20) / 1000.0)
    print("sent", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["listen", "send", "talk"])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--group")
    parser.add_argument("--ifaddr")
    parser.add_argument("--count", type=int, default=1)
    parser.add_argument("--timeout", type=float, default=60.0)
    parser.add_argument("--password")
    parser.add_argument("--salt", default="")
    parser.add_argument("--to")
    parser.add_argument("--data", default="")
    parser.add_argument("--script", default="[]")
    args = parser.parse_args()
    {"listen": listen, "send": send, "talk": talk}[args.mode](args)


if __name__ == "__main__":
    sys.exit(main())
