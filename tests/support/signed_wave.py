#!/usr/bin/env python3
"""An independent writer and reader of the engine's signed RIFF/WAVE files,
written from the file format alone, for tests that check the engine against
it. Signatures are made and checked by the openssl CLI.

  build OUT --channels C --rate R --samples RAW [--json TEXT]
        [--cert PEM --key KEY] [--cert-text TEXT]
      Writes a WAVE file: optional "json", "fmt ", "data" (the raw 16-bit
      little-endian samples of RAW), and with a key a "cert" chunk (the PEM
      file's text, or --cert-text instead) and a "sig " chunk: the SHA-256
      signature of bytes 8 to the end of "cert" (openssl dgst -sign), as
      upper-case hexadecimal.
  covered IN COVERED SIGNATURE
      Writes the bytes the signature covers and the decoded signature.
  wave IN
      Prints "rate channels frames sha256-of-frames" as python's wave module
      reads the file.
"""
import argparse
import hashlib
import os
import struct
import subprocess
import sys
import tempfile
import wave


def chunk(fourcc, body):
    size = len(body) + (len(body) & 1)
    return fourcc + struct.pack('<I', size) + body + (b'\0' if len(body) & 1 else b'')


def chunks(data):
    """(fourcc, header offset, body) of every chunk after the RIFF header."""
    out = []
    at = 12
    while at + 8 <= len(data):
        fourcc = data[at:at + 4]
        size = struct.unpack('<I', data[at + 4:at + 8])[0]
        out.append((fourcc, at, data[at + 8:at + 8 + size]))
        at += 8 + size
    return out


def sign(covered, key):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, 'covered.bin')
        with open(path, 'wb') as f:
            f.write(covered)
        return subprocess.run(['openssl', 'dgst', '-sha256', '-sign', key, path], check=True,
                              stdout=subprocess.PIPE).stdout


def build(args):
    with open(args.samples, 'rb') as f:
        samples = f.read()
    body = b'WAVE'
    if args.json is not None:
        body += chunk(b'json', args.json.encode() + b'\0')
    fmt = struct.pack('<HHIIHH', 1, args.channels, args.rate, args.rate * args.channels * 2, args.channels * 2, 16)
    body += chunk(b'fmt ', fmt) + chunk(b'data', samples)
    if args.key:
        if args.cert_text is not None:
            cert = args.cert_text.encode()
        else:
            with open(args.cert, 'rb') as f:
                cert = f.read()
        body += chunk(b'cert', cert + b'\0')
        signature = sign(body, args.key).hex().upper().encode()
        body += chunk(b'sig ', signature + b'\0')
    with open(args.out, 'wb') as f:
        f.write(b'RIFF' + struct.pack('<I', len(body)) + body)


def covered(args):
    with open(args.file, 'rb') as f:
        data = f.read()
    parts = [data[8:12]]
    signature = b''
    for fourcc, at, body in chunks(data):
        if fourcc == b'sig ':
            signature = bytes.fromhex(body.split(b'\0')[0].decode())
        else:
            parts.append(data[at:at + 8 + len(body)])
    with open(args.covered, 'wb') as f:
        f.write(b''.join(parts))
    with open(args.signature, 'wb') as f:
        f.write(signature)


def read_wave(args):
    with wave.open(args.file, 'rb') as w:
        frames = w.readframes(w.getnframes())
        print(w.getframerate(), w.getnchannels(), w.getnframes(), hashlib.sha256(frames).hexdigest())


def main():
    parser = argparse.ArgumentParser()
    commands = parser.add_subparsers(dest='command', required=True)
    b = commands.add_parser('build')
    b.add_argument('out')
    b.add_argument('--channels', type=int, required=True)
    b.add_argument('--rate', type=int, required=True)
    b.add_argument('--samples', required=True)
    b.add_argument('--json')
    b.add_argument('--cert')
    b.add_argument('--cert-text')
    b.add_argument('--key')
    b.set_defaults(run=build)
    c = commands.add_parser('covered')
    c.add_argument('file')
    c.add_argument('covered')
    c.add_argument('signature')
    c.set_defaults(run=covered)
    w = commands.add_parser('wave')
    w.add_argument('file')
    w.set_defaults(run=read_wave)
    args = parser.parse_args()
    args.run(args)


if __name__ == '__main__':
    sys.exit(main())
