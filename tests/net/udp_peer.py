"""A UDP peer for the datagram connection tests, independent of the engine.

recv: binds, optionally joins a multicast group on an interface, prints
"ready <port>" and then one JSON line per datagram with its bytes (hex), the
sender, and the TOS / traffic class and TTL / hop limit the kernel reports
(IP_RECVTOS, IP_RECVTTL, IPV6_RECVTCLASS, IPV6_RECVHOPLIMIT). Ends after
--count datagrams or --timeout seconds (a minute unless given: a limit for a
hung test, never reached while the datagrams it waits for are on their way).

send: sends --data (hex) --count times to --to/--port, optionally through a
multicast interface, as broadcast, or from a fixed source address.
"""
import argparse
import json
import select
import socket
import struct
import sys
import time

IP_RECVTTL = 12  # Linux value; the socket module does not name it
IP_TTL_CMSG = 2
IP_TOS_CMSG = 1


def family_of(text):
    return socket.AF_INET6 if text == "6" else socket.AF_INET


def make_socket(args):
    family = family_of(args.family)
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    return family, s


def recv(args):
    family, s = make_socket(args)
    bind = args.bind or ("::" if family == socket.AF_INET6 else "0.0.0.0")
    s.bind((bind, args.port))
    for group in args.group or []:
        if family == socket.AF_INET:
            s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                         socket.inet_aton(group) + socket.inet_aton(args.ifaddr))
        else:
            index = socket.if_nametoindex(args.ifname)
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP,
                         socket.inet_pton(socket.AF_INET6, group) + struct.pack("@I", index))
    if family == socket.AF_INET:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_RECVTOS, 1)
        s.setsockopt(socket.IPPROTO_IP, IP_RECVTTL, 1)
    else:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_RECVTCLASS, 1)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_RECVHOPLIMIT, 1)
    print("ready %d" % s.getsockname()[1], flush=True)

    deadline = time.monotonic() + args.timeout
    received = 0
    while received < args.count:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([s], [], [], left)[0]:
            break
        data, ancillary, _flags, sender = s.recvmsg(65536, 512)
        record = {"data": data.hex(), "src": sender[0], "sport": sender[1], "tos": None, "ttl": None}
        for level, kind, value in ancillary:
            number = value[0] if len(value) == 1 else struct.unpack("@i", value[:4])[0]
            if level == socket.IPPROTO_IP and kind == IP_TOS_CMSG:
                record["tos"] = number
            elif level == socket.IPPROTO_IP and kind == IP_TTL_CMSG:
                record["ttl"] = number
            elif level == socket.IPPROTO_IPV6 and kind == socket.IPV6_TCLASS:
                record["tos"] = number
            elif level == socket.IPPROTO_IPV6 and kind == socket.IPV6_HOPLIMIT:
                record["ttl"] = number
        print(json.dumps(record), flush=True)
        received += 1


def send(args):
    family, s = make_socket(args)
    if args.source:
        s.bind((args.source, 0))
    if args.broadcast:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    if args.ifaddr and family == socket.AF_INET:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(args.ifaddr))
    if args.ifname and family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, socket.if_nametoindex(args.ifname))
    for i in range(args.count):
        s.sendto(bytes.fromhex(args.data), (args.to, args.port))
        if args.interval:
            time.sleep(args.interval / 1000.0)
    print("sent %d" % s.getsockname()[1], flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["recv", "send"])
    parser.add_argument("--family", default="4")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--bind")
    parser.add_argument("--group", action="append")
    parser.add_argument("--ifaddr")
    parser.add_argument("--ifname")
    parser.add_argument("--count", type=int, default=1)
    parser.add_argument("--timeout", type=float, default=60.0)
    parser.add_argument("--to")
    parser.add_argument("--data", default="")
    parser.add_argument("--source")
    parser.add_argument("--broadcast", action="store_true")
    parser.add_argument("--interval", type=int, default=0)
    args = parser.parse_args()
    recv(args) if args.mode == "recv" else send(args)


if __name__ == "__main__":
    sys.exit(main())
