#!/usr/bin/env python3
"""A SAP/SDP peer written from the wire format, sharing no code with the engine.

    sap_peer.py check --shared TEXT                 hex datagram on stdin -> JSON
    sap_peer.py build --shared TEXT [options]       -> hex datagram
    sap_peer.py send  --shared TEXT [options] --ifaddr A [--to G --port P]
    sap_peer.py listen --ifaddr A [--to G --port P] --count N [--timeout S] --shared TEXT

Datagram: flags, spare byte, authentication length, CRC-16/CCITT-FALSE of the
text (binascii.crc_hqx with 0xFFFF), four bytes of origin, the payload type
"application/vnd.veskalab.oap" with its NUL, then CR LF lines; the last line
"a=ondrixdigest:" carries SHA-256 (hashlib) over the shared text and every
other line, upper-case hex.

listen prints "ready", then what check finds in each of N datagrams, or
{"timeout": true} once S seconds (default 60) pass without one.
"""

import argparse
import binascii
import hashlib
import json
import socket
import struct
import sys

PAYLOAD_TYPE = b"application/vnd.veskalab.oap\0"


def digest_of(shared, lines):
    h = hashlib.sha256(shared.encode())
    for line in lines:
        h.update(line)
    return h.hexdigest().upper().encode()


def check(data, shared):
    """What a careful reader finds in `data`."""
    out = {"length": len(data)}
    if len(data) < 38:
        out["ok"] = False
        return out
    text = data[38:]
    crc = binascii.crc_hqx(text, 0xFFFF)
    lines = text.split(b"\r\n")
    out.update({
        "flags": data[0], "spare": data[1], "authLen": data[2],
        "hash": struct.unpack("!H", data[3:5])[0], "crc": crc,
        "origin": socket.inet_ntoa(data[5:9]),
        "payloadType": data[9:38] == PAYLOAD_TYPE,
        "endsWithCrLf": text.endswith(b"\r\n"),
        "lines": [l.decode("utf-8", "replace") for l in lines if l],
    })
    body = [l for l in lines if l and not l.startswith(b"a=ondrixdigest:")]
    digests = [l[len(b"a=ondrixdigest:"):] for l in lines if l.startswith(b"a=ondrixdigest:")]
    out["digestOk"] = len(digests) == 1 and digests[0] == digest_of(shared, body)
    out["ok"] = (out["flags"] == 0x20 and out["spare"] == 0 and out["authLen"] == 0 and out["hash"] == crc
                 and out["payloadType"] and out["endsWithCrLf"] and out["digestOk"])
    return out


def build(args):
    raw = lambda text: text.encode("utf-8", "surrogateescape")  # argv bytes as given
    lines = [raw("a=ondrixgroup:" + g) for g in args.group]
    lines += [raw(l) for l in args.line]
    lines.append(b"t=0 0")
    if args.node:
        lines.append(raw("a=ondrixnode:" + args.node))
    lines.append(b"a=tool:sap_peer")
    digest = digest_of(args.shared, lines)
    if args.alter:
        # Changed after the digest was computed.
        lines[0] = lines[0].replace(args.alter[0].encode(), args.alter[1].encode())
    if not args.no_digest:
        lines.append(b"a=ondrixdigest:" + digest)
    text = b"".join(l + b"\r\n" for l in lines)
    crc = args.hash if args.hash is not None else binascii.crc_hqx(text, 0xFFFF)
    header = bytes([args.flags, 0, args.auth_len]) + struct.pack("!H", crc) + socket.inet_aton("224.2.127.254")
    payload = PAYLOAD_TYPE if not args.payload_type else args.payload_type.encode() + b"\0"
    return header + payload + text


def multicast_socket(args):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(args.ifaddr))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
    return s


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["check", "build", "send", "listen"])
    p.add_argument("--shared", required=True)
    p.add_argument("--group", action="append", default=[], help="text after a=ondrixgroup:")
    p.add_argument("--line", action="append", default=[], help="another line before t=0 0")
    p.add_argument("--node", default="N1")
    p.add_argument("--flags", type=lambda v: int(v, 0), default=0x20)
    p.add_argument("--auth-len", type=int, default=0)
    p.add_argument("--hash", type=lambda v: int(v, 0))
    p.add_argument("--payload-type")
    p.add_argument("--alter", nargs=2)
    p.add_argument("--no-digest", action="store_true")
    p.add_argument("--ifaddr", default="127.0.0.1")
    p.add_argument("--to", default="224.2.127.254")
    p.add_argument("--port", type=int, default=9875)
    p.add_argument("--count", type=int, default=1)
    p.add_argument("--timeout", type=float, default=60)
    args = p.parse_args()

    if args.mode == "check":
        print(json.dumps(check(bytes.fromhex(sys.stdin.read().strip()), args.shared)))
    elif args.mode == "build":
        print(build(args).hex())
    elif args.mode == "send":
        s = multicast_socket(args)
        s.sendto(build(args), (args.to, args.port))
        print("sent")
    else:
        s = multicast_socket(args)
        s.bind((args.to, args.port))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                     socket.inet_aton(args.to) + socket.inet_aton(args.ifaddr))
        s.settimeout(args.timeout)
        print("ready", flush=True)
        try:
            for _ in range(args.count):
                data, source = s.recvfrom(65536)
                found = check(data, args.shared)
                found["source"] = source[0]
                print(json.dumps(found), flush=True)
        except socket.timeout:
            print(json.dumps({"timeout": True}), flush=True)


if __name__ == "__main__":
    main()
