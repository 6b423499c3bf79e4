"""HTTP servers for the HTTP client tests, independent of the engine. Each
prints "ready <port>" once it listens on 127.0.0.1 (port 0: any).

script: accepts one connection (TLS with --cert/--key), reads the request
  head, prints {"request": hex} and answers with the --chunk pieces (hex),
  --gap ms apart, then keeps the connection --hold seconds and closes it.
  With --stream (hex) it sends that piece over and over instead of holding,
  until the client closes the connection or --hold seconds pass, and prints
  {"streamed": bytes, "cut": whether the client closed it}.
silent: accepts one connection and reads it without a word until the client
  closes it or --hold seconds pass.
serve: http.server answering --count requests from --directory, over TLS
  with --cert/--key (and --client-ca to require a client certificate).
"""
import argparse
import functools
import http.server
import json
import socket
import ssl
import sys
import time


def tls_context(args):
    if not args.cert:
        return None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    if args.client_ca:
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(args.client_ca)
    return context


def listener(args):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", args.port))
    s.listen(4)
    s.settimeout(args.timeout)
    print("ready %d" % s.getsockname()[1], flush=True)
    return s


def script(args):
    s = listener(args)
    connection, _ = s.accept()
    context = tls_context(args)
    if context:
        try:
            connection = context.wrap_socket(connection, server_side=True)
        except (ssl.SSLError, OSError) as e:
            print(json.dumps({"handshake": str(e)}), flush=True)
            return
    connection.settimeout(args.timeout)
    request = b""
    while b"\r\n\r\n" not in request:
        data = connection.recv(4096)
        if not data:
            break
        request += data
    print(json.dumps({"request": request.hex()}), flush=True)
    for i, chunk in enumerate(args.chunk or []):
        if i and args.gap:
            time.sleep(args.gap / 1000.0)
        connection.sendall(bytes.fromhex(chunk))
    if args.stream:
        piece = bytes.fromhex(args.stream)
        streamed = 0
        cut = False
        deadline = time.monotonic() + args.hold
        try:
            while time.monotonic() < deadline:
                connection.settimeout(max(deadline - time.monotonic(), 0.001))
                connection.sendall(piece)
                streamed += len(piece)
        except socket.timeout:
            pass
        except (OSError, ssl.SSLError):
            cut = True
        print(json.dumps({"streamed": streamed, "cut": cut}), flush=True)
    else:
        time.sleep(args.hold)
    connection.close()


def silent(args):
    s = listener(args)
    connection, _ = s.accept()
    deadline = time.monotonic() + args.hold
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            connection.settimeout(left)
            if not connection.recv(4096):
                break
    except OSError:  # the hold is over, or the client reset the connection
        pass
    connection.close()


def serve(args):
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=args.directory)
    server = http.server.HTTPServer(("127.0.0.1", args.port), handler)
    server.timeout = args.timeout
    context = tls_context(args)
    if context:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("ready %d" % server.server_address[1], flush=True)
    for _ in range(args.count):
        server.handle_request()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["script", "silent", "serve"])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--client-ca")
    parser.add_argument("--chunk", action="append")
    parser.add_argument("--gap", type=int, default=0)
    parser.add_argument("--stream")
    parser.add_argument("--hold", type=float, default=0.5)
    parser.add_argument("--timeout", type=float, default=60.0)
    parser.add_argument("--count", type=int, default=1)
    parser.add_argument("--directory", default=".")
    {"script": script, "silent": silent, "serve": serve}[parser.parse_args().mode](parser.parse_args())


if __name__ == "__main__":
    sys.exit(main())
