"""HTTP(S) server for the interrogation tests, independent of the engine.

Prints "ready <port>" once it listens on --host (default 127.0.0.1) and
--port (0: any). Each connection is served on a thread of its own: it reads
one request head and answers GET PATH with the file of a --route PATH=FILE
pair (200, with Content-Length), or 404 for any other path. A --flood
PATH=KIND pair answers PATH with a body that never ends, sent until the
client closes the connection: KIND "sized" announces a Content-Length of
--flood-length bytes (default 1 MiB + 1), "chunked" sends chunks of a
chunked transfer coding; it then writes {"path": ..., "streamed": bytes,
"cut": whether the client closed the connection}. With --cert and
--key it speaks TLS; --client-ca then requires a client certificate issued
by that CA (a handshake without one fails). With --hold it answers nothing
and keeps the connection until the client closes it or --hold seconds pass.

For every request head it writes one JSON line {"path": ..., "client": the
common name of the client's certificate or null} to standard output and,
with --log, appends it to that file (so a test can see a request arrive
while the connection is held); a failed handshake gives {"handshake": text}.
Exits once --count connections have ended, or after --timeout seconds
(default 60, long enough for a loaded machine) without a new connection.
"""
import argparse
import json
import socket
import ssl
import sys
import threading
import time

lock = threading.Lock()


def report(args, record):
    line = json.dumps(record)
    with lock:
        print(line, flush=True)
        if args.log:
            with open(args.log, "a") as f:
                f.write(line + "\n")


def client_name(connection):
    if not isinstance(connection, ssl.SSLSocket):
        return None
    peer = connection.getpeercert()
    if not peer:
        return None
    for rdn in peer.get("subject", ()):
        for key, value in rdn:
            if key == "commonName":
                return value
    return None


def serve(args, routes, context, connection):
    try:
        if context:
            try:
                connection = context.wrap_socket(connection, server_side=True)
            except (ssl.SSLError, OSError) as e:
                report(args, {"handshake": str(e)})
                return
        connection.settimeout(args.timeout)
        request = b""
        while b"\r\n\r\n" not in request:
            data = connection.recv(4096)
            if not data:
                return
            request += data
        path = request.split(b"\r\n", 1)[0].split(b" ")[1].decode("latin-1")
        report(args, {"path": path, "client": client_name(connection)})
        if args.hold:
            connection.settimeout(args.hold)
            try:
                while connection.recv(4096):
                    pass
            except (OSError, ssl.SSLError):
                pass
            return
        if path in args.floods:
            flood(args, connection, path, args.floods[path])
            return
        if path in routes:
            with open(routes[path], "rb") as f:
                body = f.read()
            head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        else:
            body = b"not here"
            head = "HTTP/1.1 404 Not Found\r\n"
        head += "Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)
        connection.sendall(head.encode("ascii") + body)
    except (OSError, ssl.SSLError, IndexError):
        pass
    finally:
        try:
            connection.close()
        except OSError:
            pass


def flood(args, connection, path, kind):
    if kind == "sized":
        head = "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % args.flood_length
        piece = b"x" * 65536
    else:
        head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        piece = b"10000\r\n" + b"x" * 65536 + b"\r\n"
    streamed = 0
    cut = False
    deadline = time.monotonic() + args.timeout
    try:
        connection.sendall(head.encode("ascii"))
        while time.monotonic() < deadline:
            connection.settimeout(max(deadline - time.monotonic(), 0.001))
            connection.sendall(piece)
            streamed += len(piece)
    except socket.timeout:
        pass
    except (OSError, ssl.SSLError):
        cut = True
    report(args, {"path": path, "streamed": streamed, "cut": cut})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--client-ca")
    parser.add_argument("--route", action="append", default=[])
    parser.add_argument("--flood", action="append", default=[])
    parser.add_argument("--flood-length", type=int, default=(1 << 20) + 1)
    parser.add_argument("--hold", type=float, default=0)
    parser.add_argument("--count", type=int, default=1)
    parser.add_argument("--timeout", type=float, default=60.0)
    parser.add_argument("--log")
    args = parser.parse_args()
    routes = dict(r.split("=", 1) for r in args.route)
    args.floods = dict(f.split("=", 1) for f in args.flood)
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        if args.client_ca:
            context.verify_mode = ssl.CERT_REQUIRED
            context.load_verify_locations(args.client_ca)
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((args.host, args.port))
    s.listen(64)
    s.settimeout(args.timeout)
    print("ready %d" % s.getsockname()[1], flush=True)
    threads = []
    for _ in range(args.count):
        try:
            connection, _ = s.accept()
        except socket.timeout:
            break
        t = threading.Thread(target=serve, args=(args, routes, context, connection), daemon=True)
        t.start()
        threads.append(t)
    for t in threads:
        t.join(args.timeout + args.hold)
    return 0


if __name__ == "__main__":
    sys.exit(main())
