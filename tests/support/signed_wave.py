#!/usr/bin/env python3
"""An independent writer and reader of the engine's signed RIFF/WAVE files,
written from the file format alone, for tests that check the engine against
it. Signatures are made and checked by the openssl CLI.

  build OUT --channels C --rate R --samples RAW [--json TEXT]
        [--cert PEM --key KEY] [--cert-text TEXT]
        [--before-data FOURCC:TEXT]... [--after-data FOURCC:TEXT]...
        [--riff-sizes] [--last-pad written|missing|missing-counted]
        [--pad-left-out FOURCC]...
      Writes a WAVE file: optional "json", "fmt ", the --before-data chunks,
      "data" (the bytes of RAW: 16-bit little-endian samples), the
      --after-data chunks, and with a key a "cert" chunk (the PEM file's
      text, or --cert-text instead) and a "sig " chunk: the SHA-256 signature
      of bytes 8 to the end of "cert", pad bytes included (openssl dgst
      -sign), as upper-case hexadecimal.
      A body of odd length is followed by a zero pad byte. The size fields
      of "json", "fmt ", "data", "cert" and "sig " count that pad, as the
      engine's writer does, unless --riff-sizes is given; the --before-data
      and --after-data chunks, and with --riff-sizes every chunk, have the
      body's own length as their size, the pad uncounted, as RIFF writers
      do. --last-pad missing leaves out the pad of the file's last chunk
      (the file ends with its body; the RIFF size is the file's), and
      missing-counted leaves it out but counts it in the RIFF size.
      --pad-left-out FOURCC leaves out the pad byte after the odd body of the
      chunk FOURCC, as some writers do in the middle of a file against RIFF
      (its size must be the body's own: a --before-data or --after-data
      chunk, or any with --riff-sizes; not with --last-pad).
  covered IN COVERED SIGNATURE
      Writes the bytes the signature covers and the decoded signature.
  wave IN [FRAMES]
      Prints "rate channels frames sha256-of-frames" as python's wave module
      reads the file, and writes the frames it read to FRAMES when given.
"""
import argparse
import hashlib
import os
import struct
import subprocess
import sys
import tempfile
import wave


# The FOURCCs of the chunks whose pad byte the writer leaves out.
PADS_LEFT_OUT = set()


def chunk(fourcc, body, riff_size=False):
    """A chunk whose odd body is followed by a pad byte, unless its FOURCC is
    among PADS_LEFT_OUT; its size field counts the pad unless `riff_size`."""
    pad = len(body) & 1
    size = len(body) + (0 if riff_size else pad)
    if fourcc in PADS_LEFT_OUT:
        if size & 1 == 0:
            sys.exit('no pad byte to leave out after %r' % fourcc)
        pad = 0
    return fourcc + struct.pack('<I', size) + body + b'\0' * pad


def chunks(data):
    """(fourcc, header offset, body and pad) of every chunk after the RIFF
    header: a chunk of odd size is followed by a pad byte."""
    out = []
    at = 12
    while at + 8 <= len(data):
        fourcc = data[at:at + 4]
        size = struct.unpack('<I', data[at + 4:at + 8])[0]
        size += size & 1
        out.append((fourcc, at, data[at + 8:at + 8 + size]))
        at += 8 + size
    return out


def extra_chunks(specs):
    out = b''
    for spec in specs or []:
        fourcc, text = spec.split(':', 1)
        out += chunk(fourcc.encode().ljust(4), text.encode(), True)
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
    riff = args.riff_sizes
    PADS_LEFT_OUT.update(fourcc.encode().ljust(4) for fourcc in args.pad_left_out or [])
    if PADS_LEFT_OUT and args.last_pad != 'written':
        sys.exit('--pad-left-out walks no chunks for --last-pad')
    body = b'WAVE'
    if args.json is not None:
        body += chunk(b'json', args.json.encode() + b'\0', riff)
    fmt = struct.pack('<HHIIHH', 1, args.channels, args.rate, args.rate * args.channels * 2, args.channels * 2, 16)
    body += chunk(b'fmt ', fmt, riff) + extra_chunks(args.before_data)
    body += chunk(b'data', samples, riff) + extra_chunks(args.after_data)
    if args.key:
        if args.cert_text is not None:
            cert = args.cert_text.encode()
        else:
            with open(args.cert, 'rb') as f:
                cert = f.read()
        body += chunk(b'cert', cert + b'\0', riff)
        signature = sign(body, args.key).hex().upper().encode()
        body += chunk(b'sig ', signature + b'\0', riff)
    riff_size = len(body)
    if args.last_pad != 'written':
        image = b'RIFF\0\0\0\0' + body
        at = chunks(image)[-1][1]
        if struct.unpack('<I', image[at + 4:at + 8])[0] & 1 == 0:
            sys.exit('the last chunk has no pad byte to leave out')
        body = body[:-1]
        riff_size = len(body) + (1 if args.last_pad == 'missing-counted' else 0)
    with open(args.out, 'wb') as f:
        f.write(b'RIFF' + struct.pack('<I', riff_size) + body)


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
    if args.frames:
        with open(args.frames, 'wb') as f:
            f.write(frames)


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
    b.add_argument('--before-data', action='append')
    b.add_argument('--after-data', action='append')
    b.add_argument('--riff-sizes', action='store_true')
    b.add_argument('--last-pad', choices=['written', 'missing', 'missing-counted'], default='written')
    b.add_argument('--pad-left-out', action='append')
    b.set_defaults(run=build)
    c = commands.add_parser('covered')
    c.add_argument('file')
    c.add_argument('covered')
    c.add_argument('signature')
    c.set_defaults(run=covered)
    w = commands.add_parser('wave')
    w.add_argument('file')
    w.add_argument('frames', nargs='?')
    w.set_defaults(run=read_wave)
    args = parser.parse_args()
    args.run(args)


if __name__ == '__main__':
    sys.exit(main())
