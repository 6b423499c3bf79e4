#!/usr/bin/env python3
"""Time a costly private key takes through every way a key comes in.

A DSA key with oversized numbers makes OpenSSL compute its public value for
minutes while it decodes the key; the engine bounds a key's numbers before
OpenSSL sees it, whatever the PEM block holding it is named. This program
gives such keys, beside the costliest keys within the bounds and a normal
one, to each way in, each in a process of its own, and prints the wall time:

  identity  ondrixInitialize with the key as the identity's key file, then
            ondrixStart (timelines on: their signing key is read there),
            then ondrixShutdown
  store     ondrixSetCertStoreCertificatePem of the key (C interface), then
            ondrixGenerateSignature through "@certstore://" (the key's use)
  ocstool   ocstool add with the key file
  pkcs12    ondrixSetCertStoreCertificateP12 of a bundle holding the key

A run that passes the time limit (default 30 s) is stopped and shown as
">30 s".

    scripts/measure-keys.py build/release/src/libondrix.so \\
        build/release/tools/ocstool/ocstool [--limit 30] [name-filter]

Needs the openssl CLI.
"""
import base64
import ctypes
import importlib.util
import json
import os
import secrets
import subprocess
import sys
import tempfile
import time

# --- DER: the PKCS#12 measurement's helpers -------------------------------

_spec = importlib.util.spec_from_file_location(
    "measure_pkcs12", os.path.join(os.path.dirname(os.path.abspath(__file__)), "measure-pkcs12.py"))
der = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(der)
tlv, seq, oid = der.tlv, der.seq, der.oid


def integer(value):
    """A positive INTEGER of any size."""
    return tlv(0x02, value.to_bytes(value.bit_length() // 8 + 1, "big"))


def odd_number(bits):
    """A number of exactly `bits` bits, odd, otherwise random."""
    return (1 << (bits - 1)) | secrets.randbits(bits - 1) | 1


DSA_OID = oid("1.2.840.10040.4.1")
DH_OID = oid("1.2.840.113549.1.3.1")


def dsa_pkcs8(p_bits, q_bits, g_bits, x_bits):
    parameters = seq(integer(odd_number(p_bits)), integer(odd_number(q_bits)), integer(odd_number(g_bits)))
    return seq(integer(0), seq(DSA_OID, parameters), der.octets(integer(odd_number(x_bits))))


def pem(name, der):
    body = base64.encodebytes(der).decode()
    return f"-----BEGIN {name}-----\n{body}-----END {name}-----\n"


def run(command):
    return subprocess.run(command, shell=True, check=True, capture_output=True).stdout


def ffdhe8192_key_with_longest_value():
    """A DH key of ffdhe8192 whose private value is as long as p: the
    costliest DH key within the bounds (OpenSSL computes g^x mod p)."""
    parameters = der_of_pem(run("openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe8192").decode())
    # DHParameter: SEQUENCE { p, g [, privateValueLength] }; p and g kept.
    p, g = read_two_integers(parameters)
    x = (1 << (p.bit_length() - 2)) | secrets.randbits(p.bit_length() - 2)
    return seq(integer(0), seq(DH_OID, seq(integer(p), integer(g))), der.octets(integer(x)))


def read_length(data, at):
    first = data[at]
    if first < 0x80:
        return first, at + 1
    count = first & 0x7F
    return int.from_bytes(data[at + 1:at + 1 + count], "big"), at + 1 + count


def read_two_integers(der):
    length, at = read_length(der, 1)
    values = []
    for _ in range(2):
        assert der[at] == 0x02
        size, at = read_length(der, at + 1)
        values.append(int.from_bytes(der[at:at + size], "big"))
        at += size
    return values


# --- The keys -------------------------------------------------------------


def make_keys(folder):
    """name -> (PEM text of the key, certificate PEM file)."""
    run(f"openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=measure "
        f"-keyout {folder}/p256.key -out {folder}/p256.pem")
    certificate = f"{folder}/p256.pem"
    with open(f"{folder}/p256.key") as f:
        normal = f.read()
    # 68,000-bit p, g and private value: a 34 KB PEM file.
    oversized = dsa_pkcs8(68000, 256, 68000, 68000)
    keys = {
        "P-256 (a normal key)": normal,
        "DSA 34 KB, PRIVATE KEY": pem("PRIVATE KEY", oversized),
        "DSA 34 KB, ENCRYPTED PRIVATE KEY": pem("ENCRYPTED PRIVATE KEY", oversized),
        "DSA 34 KB, dsa PRIVATE KEY": pem("dsa PRIVATE KEY", oversized),
        "DSA at the bounds (p 4096, q 256)": pem("PRIVATE KEY", dsa_pkcs8(4096, 256, 4096, 256)),
        "DH ffdhe8192, private value of 8192 bits": pem("PRIVATE KEY", ffdhe8192_key_with_longest_value()),
    }
    return keys, certificate


# --- One way in, in a process of its own ----------------------------------


def child(way, library, ocstool, key_file, certificate, folder):
    with open(certificate) as f:
        certificate_text = f.read()
    with open(key_file) as f:
        key_text = f.read()
    if way == "ocstool":
        store = f"{folder}/s.ocs"
        run(f"{ocstool} {store} --pass:00112233 --quiet create")
        begin = time.monotonic()
        result = subprocess.run([ocstool, store, "--pass:00112233", "add", "x", certificate, key_file],
                                capture_output=True, text=True)
        took = time.monotonic() - begin
        last = (result.stdout.strip().splitlines() or [""])[-1]
        return {"add": took, "outcome": f"exit {result.returncode}: {last}"}

    lib = ctypes.CDLL(library)
    lib.ondrixInitialize.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p]
    lib.ondrixSetCertStoreCertificatePem.argtypes = [ctypes.c_char_p] * 4
    lib.ondrixCreateCertStore.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    lib.ondrixGenerateSignature.argtypes = [ctypes.c_char_p, ctypes.c_uint64, ctypes.c_char_p]
    lib.ondrixGenerateSignature.restype = ctypes.c_char_p
    lib.ondrixSetCertStoreCertificateP12.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint64,
                                                     ctypes.c_char_p, ctypes.c_char_p]
    if way == "identity":
        policy = {
            "dataDirectory": f"{folder}/data",
            "security": {"certificate": {"certificate": certificate_text, "key": "@file://" + key_file}},
            "networking": {"defaultNic": "lo"},
            "timelines": {"enabled": True, "storageRoot": f"{folder}/timelines"},
        }
        begin = time.monotonic()
        initialised = lib.ondrixInitialize(json.dumps(policy).encode(), b"{}", b"")
        middle = time.monotonic()
        started = lib.ondrixStart()
        end = time.monotonic()
        lib.ondrixShutdown()
        return {"initialise": middle - begin, "start": end - middle,
                "outcome": f"ondrixInitialize {initialised}, ondrixStart {started}"}

    lib.ondrixWin32LibraryInit()
    lib.ondrixCreateCertStore(f"{folder}/s.ocs".encode(), b"00112233")
    if way == "store":
        begin = time.monotonic()
        added = lib.ondrixSetCertStoreCertificatePem(b"x", certificate_text.encode(), key_text.encode(), None)
        middle = time.monotonic()
        data = b"measured"
        signed = lib.ondrixGenerateSignature(
            data, len(data), b'{"certificate":"@certstore://x","key":"@certstore://x"}')
        end = time.monotonic()
        return {"add": middle - begin, "use": end - middle,
                "outcome": f"add {added}, signature {'made' if signed else 'none'}"}
    if way == "pkcs12":
        key_der = der_of_pem(key_text)
        bundle = plain_bundle(key_der, der_of_pem(certificate_text))
        begin = time.monotonic()
        added = lib.ondrixSetCertStoreCertificateP12(b"x", bundle, len(bundle), None, None)
        end = time.monotonic()
        return {"add": end - begin, "outcome": f"add {added}"}
    raise SystemExit("unknown way " + way)


def der_of_pem(text):
    """The bytes of the first PEM block of `text`."""
    first = text.split("-----END")[0]
    body = [line for line in first.splitlines() if line and not line.startswith("-----") and ":" not in line]
    return base64.b64decode("".join(body))


def plain_bundle(key_der, certificate_der):
    """A PKCS#12 bundle without a MAC or encryption: one plain part holding
    the key in a key bag and the certificate in a certificate bag."""
    key_bag = seq(oid("1.2.840.113549.1.12.10.1.1"), der.explicit(0, key_der))
    return der.pfx([der.data_part(seq(key_bag, der.cert_bag(certificate_der)))])


# --- The table ------------------------------------------------------------


def main():
    arguments = sys.argv[1:]
    if len(arguments) >= 2 and arguments[0] == "--child":
        print(json.dumps(child(*arguments[1:])))
        return
    limit = 30.0
    if "--limit" in arguments:
        at = arguments.index("--limit")
        limit = float(arguments[at + 1])
        del arguments[at:at + 2]
    if len(arguments) < 2:
        raise SystemExit(__doc__)
    library, ocstool = os.path.abspath(arguments[0]), os.path.abspath(arguments[1])
    name_filter = arguments[2] if len(arguments) > 2 else ""
    with tempfile.TemporaryDirectory() as folder:
        keys, certificate = make_keys(folder)
        print(f"{'key':44} {'way':9} {'phase':10} {'seconds':>9}  outcome")
        for name, text in keys.items():
            if name_filter not in name:
                continue
            key_file = f"{folder}/key.pem"
            with open(key_file, "w") as f:
                f.write(text)
            for way in ("identity", "store", "ocstool", "pkcs12"):
                with tempfile.TemporaryDirectory() as run_folder:
                    try:
                        result = subprocess.run(
                            [sys.executable, __file__, "--child", way, library, ocstool, key_file, certificate,
                             run_folder],
                            capture_output=True, text=True, timeout=limit)
                        lines = result.stdout.strip().splitlines()
                        figures = json.loads(lines[-1]) if lines else {"outcome": "failed: " + result.stderr[-200:]}
                    except subprocess.TimeoutExpired:
                        figures = {"all": None, "outcome": "stopped"}
                outcome = figures.pop("outcome", "")
                for phase, seconds in figures.items():
                    shown = f">{limit:.0f} s" if seconds is None else f"{seconds:9.3f}"
                    print(f"{name:44} {way:9} {phase:10} {shown:>9}  {outcome}", flush=True)


if __name__ == "__main__":
    main()
