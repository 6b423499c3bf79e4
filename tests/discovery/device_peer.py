#!/usr/bin/env python3
"""Announcements of network devices, written from their wire formats and
sharing no code with the engine.

    device_peer.py cistech --text T [--cut N] [--sender A] [--send --ifaddr A --to G --port P]
    device_peer.py notify --id I --cv V --location L [--cache-control C] [--lower]
                          [--send --ifaddr A --to G --port P]

cistech: an mDNS-style response for gv1._roip._tcp.local whose TXT data is the
channel text T, which starts at byte 46; --cut N keeps the first N bytes.
Prints the datagram in hex, a blank and the upper-case MD5 of
"name|address|port@sender" read from T as a gateway would mean it (fields
ended by '-', '"' or NUL, or by the end of T; 63 characters at most).
notify: an SSDP NOTIFY of a Koravel device (header names in lower case with
--lower). Prints the datagram in hex.
With --send the datagram is also sent from A (multicast or broadcast) and
"sent" is printed on a line of its own instead.
"""

import argparse
import hashlib
import re
import socket
import struct
import sys


def cistech(args):
    text = args.text.encode("utf-8", "surrogateescape")
    head = struct.pack("!6H", 0, 0x8400, 0, 1, 0, 0)
    name = b"\x03gv1\x05_roip\x04_tcp\x05local\x00"
    tail = struct.pack("!HHIH", 12, 0x8001, 120, len(text) + 1) + bytes([len(text) & 0xFF, 0])
    datagram = head + name + tail + text
    assert len(head + name + tail) == 46
    if args.cut is not None:
        datagram = datagram[:args.cut]
    fields = re.split(rb'[-"\x00]', datagram[46:], maxsplit=3)[:3]
    fields += [b""] * (3 - len(fields))
    key = b"|".join(f[:63] for f in fields) + b"@" + args.sender.encode()
    return datagram, hashlib.md5(key).hexdigest().upper()


def notify(args):
    names = ["HOST", "CACHE-CONTROL", "LOCATION", "NT", "NTS", "X-KORAVEL-ID", "X-KORAVEL-CV"]
    if args.lower:
        names = [n.lower() for n in names]
    lines = ["NOTIFY * HTTP/1.1", f"{names[0]}: 239.255.255.250:1900"]
    if args.cache_control is not None:
        lines.append(f"{names[1]}: {args.cache_control}")
    lines += [f"{names[2]}: {args.location}", f"{names[3]}: urn:koravel:device", f"{names[4]}: ssdp:alive",
              f"{names[5]}: {args.id}", f"{names[6]}: {args.cv}"]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def send(datagram, args):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(args.ifaddr))
    s.bind((args.ifaddr, 0))
    s.sendto(datagram, (args.to, args.port))
    s.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["cistech", "notify"])
    parser.add_argument("--text", default="")
    parser.add_argument("--cut", type=int)
    parser.add_argument("--sender", default="10.9.0.1")
    parser.add_argument("--id")
    parser.add_argument("--cv")
    parser.add_argument("--location")
    parser.add_argument("--cache-control")
    parser.add_argument("--lower", action="store_true")
    parser.add_argument("--send", action="store_true")
    parser.add_argument("--ifaddr")
    parser.add_argument("--to")
    parser.add_argument("--port", type=int)
    args = parser.parse_args()
    if args.mode == "cistech":
        datagram, key = cistech(args)
        printed = datagram.hex() + " " + key
    else:
        datagram = notify(args)
        printed = datagram.hex()
    if args.send:
        send(datagram, args)
        printed = "sent\n" + printed
    print(printed)


if __name__ == "__main__":
    sys.exit(main())
