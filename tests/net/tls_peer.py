"""A TLS server on 127.0.0.1 for the stream connection and relay writer
tests, independent of the engine. Prints "ready <port>", accepts one
connection, shakes hands with --cert/--key (--client-ca: a client certificate
is required) and prints {"handshake": error} when the handshake fails.

hello: sends "hello <common name of the client's certificate, or ->\\n" and
  closes.
record: reads until the end of the stream (after --pause seconds, so the
  client's writes block for a while), then prints one JSON line per frame:
  relay frames (10-byte header in network byte order) as {"header": hex,
  "op", "txid", "length", "payload": hex}; with --websocket the stream is
  first read as RFC 6455 client frames: every frame must be masked; binary
  frames are complemented back and carry relay frames, Pongs print as
  {"pong": hex}; both records also hold the frame's "mask" key (hex); a frame
  this reader cannot take prints {"error": text}.
"""
import argparse
import json
import socket
import ssl
import sys
import time


def common_name(certificate):
    for field in certificate.get("subject", ()):
        for key, value in field:
            if key == "commonName":
                return value
    return "-"


def receive_all(connection):
    data = bytearray()
    while True:
        try:
            chunk = connection.recv(1 << 16)
        except (ssl.SSLError, OSError):
            break
        if not chunk:
            break
        data += chunk
    return bytes(data)


def xor(data, key):
    n = len(data)
    pad = (key * (n // len(key) + 1))[:n]
    return (int.from_bytes(data, "big") ^ int.from_bytes(pad, "big")).to_bytes(n, "big")


def websocket_frames(data):
    """(opcode, mask key, unmasked payload) of each frame; raises ValueError."""
    at = 0
    while at < len(data):
        if len(data) - at < 2:
            raise ValueError("cut frame head")
        first, second = data[at], data[at + 1]
        if first & 0x80 == 0 or first & 0x70:
            raise ValueError("FIN missing or RSV set: %02x" % first)
        if second & 0x80 == 0:
            raise ValueError("frame not masked")
        length = second & 0x7F
        at += 2
        if length == 126:
            length = int.from_bytes(data[at:at + 2], "big")
            at += 2
        elif length == 127:
            length = int.from_bytes(data[at:at + 8], "big")
            at += 8
        key = data[at:at + 4]
        at += 4
        payload = data[at:at + length]
        if len(payload) != length or len(key) != 4:
            raise ValueError("cut frame")
        at += length
        yield first & 0x0F, key, xor(payload, key)


def relay_frames(data):
    at = 0
    while at < len(data):
        header = data[at:at + 10]
        if len(header) < 10:
            raise ValueError("cut relay header")
        length = int.from_bytes(header[8:10], "big")
        payload = data[at + 10:at + 10 + length]
        if len(payload) != length:
            raise ValueError("cut relay payload")
        at += 10 + length
        yield {"header": header.hex(), "op": int.from_bytes(header[2:4], "big"),
               "txid": int.from_bytes(header[4:8], "big"), "length": length, "payload": payload.hex()}


def record(connection, args):
    time.sleep(args.pause)
    data = receive_all(connection)
    try:
        if not args.websocket:
            for frame in relay_frames(data):
                print(json.dumps(frame))
            return
        for opcode, key, payload in websocket_frames(data):
            if opcode == 0xA:
                print(json.dumps({"pong": payload.hex(), "mask": key.hex()}))
            elif opcode == 0x2:
                complemented = xor(payload, b"\xff") if payload else payload
                for frame in relay_frames(complemented):
                    frame["mask"] = key.hex()
                    print(json.dumps(frame))
            else:
                raise ValueError("opcode %d" % opcode)
    except ValueError as e:
        print(json.dumps({"error": str(e)}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["hello", "record"])
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--client-ca")
    parser.add_argument("--websocket", action="store_true")
    parser.add_argument("--pause", type=float, default=0.0)
    parser.add_argument("--timeout", type=float, default=60.0)
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    if args.client_ca:
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(args.client_ca)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(args.timeout)
    print("ready %d" % listener.getsockname()[1], flush=True)
    try:
        raw, _ = listener.accept()
    except OSError as e:
        print(json.dumps({"accept": str(e)}), flush=True)
        return
    raw.settimeout(args.timeout)
    try:
        connection = context.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError) as e:
        print(json.dumps({"handshake": str(e)}), flush=True)
        return
    if args.mode == "hello":
        try:
            connection.sendall(("hello %s\n" % common_name(connection.getpeercert() or {})).encode())
        except (ssl.SSLError, OSError) as e:
            print(json.dumps({"send": str(e)}), flush=True)
        connection.close()
    else:
        record(connection, args)
    sys.stdout.flush()


if __name__ == "__main__":
    sys.exit(main())
