#!/usr/bin/env python3
"""Time and memory of PKCS#12 bundles given to ondrixSetCertStoreCertificateP12.

Builds costly bundles (expensive digests and ciphers within the derivation
budget, many or nested bags, many encrypted parts, large files) beside
bundles made by the openssl CLI and python's cryptography, and gives each to
the library's C call in a process of its own, printing the CPU seconds, the
peak resident memory the call added and whether it imported.

    scripts/measure-pkcs12.py build/release/src/libondrix.so [name-filter]

Needs the openssl CLI and python3-cryptography.
"""
import ctypes
import hashlib
import os
import resource
import subprocess
import sys
import tempfile

# --- DER, enough for PKCS#12 ---------------------------------------------


def tlv(tag, body):
    n = len(body)
    if n < 0x80:
        head = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        head = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + head + body


def seq(*items):
    return tlv(0x30, b"".join(items))


def setof(*items):
    return tlv(0x31, b"".join(items))


def integer(v):
    return tlv(0x02, v.to_bytes(max(1, (v.bit_length() + 8) // 8), "big"))


def octets(b):
    return tlv(0x04, b)


def explicit(n, body):
    return tlv(0xA0 + n, body)


def oid(text):
    parts = [int(p) for p in text.split(".")]
    out = bytearray([40 * parts[0] + parts[1]])
    for p in parts[2:]:
        chunk = [p & 0x7F]
        p >>= 7
        while p:
            chunk.append(0x80 | (p & 0x7F))
            p >>= 7
        out += bytes(reversed(chunk))
    return tlv(0x06, bytes(out))


NULL = b"\x05\x00"
DATA = "1.2.840.113549.1.7.1"
ENCRYPTED_DATA = "1.2.840.113549.1.7.6"
CERT_BAG = "1.2.840.113549.1.12.10.1.3"
SHROUDED_KEY_BAG = "1.2.840.113549.1.12.10.1.2"
SAFE_CONTENTS_BAG = "1.2.840.113549.1.12.10.1.6"
X509_CERT = "1.2.840.113549.1.9.22.1"
PBES2 = "1.2.840.113549.1.5.13"
PBKDF2 = "1.2.840.113549.1.5.12"
SCRYPT = "1.3.6.1.4.1.11591.4.11"
AES256_CBC = "2.16.840.1.101.3.4.1.42"
PBE_SHA1_3DES = "1.2.840.113549.1.12.1.3"
HMAC = {"sha1": "1.2.840.113549.2.7", "sha256": "1.2.840.113549.2.9", "sha512-224": "1.2.840.113549.2.12"}
DIGEST = {"sha256": "2.16.840.1.101.3.4.2.1", "whirlpool": "1.0.10118.3.0.55"}


def pbes2_pbkdf2(iterations, prf, iv=bytes(16)):
    kdf = seq(oid(PBKDF2), seq(octets(b"saltsalt"), integer(iterations), seq(oid(HMAC[prf]), NULL)))
    return seq(oid(PBES2), seq(kdf, seq(oid(AES256_CBC), octets(iv))))


def pbes2_scrypt(n, r, p):
    kdf = seq(oid(SCRYPT), seq(octets(b"saltsalt"), integer(n), integer(r), integer(p)))
    return seq(oid(PBES2), seq(kdf, seq(oid(AES256_CBC), octets(bytes(16)))))


def pkcs12_3des(iterations):
    return seq(oid(PBE_SHA1_3DES), seq(octets(b"saltsalt"), integer(iterations)))


def data_part(safe_contents):
    return seq(oid(DATA), explicit(0, octets(safe_contents)))


def encrypted_part(algorithm, ciphertext):
    info = seq(oid(DATA), algorithm, tlv(0x80, ciphertext))
    return seq(oid(ENCRYPTED_DATA), explicit(0, seq(integer(0), info)))


def cert_bag(der):
    return seq(oid(CERT_BAG), explicit(0, seq(oid(X509_CERT), explicit(0, octets(der)))))


def shrouded_key_bag(algorithm):
    return seq(oid(SHROUDED_KEY_BAG), explicit(0, seq(algorithm, octets(bytes(64)))))


def pfx(parts, mac=None):
    body = integer(3) + data_part(seq(*parts))
    if mac is not None:
        body += mac
    return seq(body)


def mac_data(digest, iterations):
    return seq(seq(seq(oid(DIGEST[digest]), NULL), octets(bytes(64 if digest == "whirlpool" else 32))),
               octets(b"saltsalt"), integer(iterations))


def aes_pbkdf2_sha256_part(plain, password):
    """A real PBES2 part (PBKDF2-HMAC-SHA256, one iteration, AES-256-CBC)."""
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    key = hashlib.pbkdf2_hmac("sha256", password, b"saltsalt", 1, 32)
    iv = bytes(range(16))
    padder = padding.PKCS7(128).padder()
    plain = padder.update(plain) + padder.finalize()
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return encrypted_part(pbes2_pbkdf2(1, "sha256", iv), enc.update(plain) + enc.finalize())


# --- the bundles -----------------------------------------------------------


def pki(folder):
    key, cert = os.path.join(folder, "k.pem"), os.path.join(folder, "c.pem")
    ca_key, ca_cert = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         ca_key, "-out", ca_cert, "-subj", "/CN=ca", "-days", "30"])
    run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
         "-out", cert, "-subj", "/CN=leaf", "-days", "30", "-CA", ca_cert, "-CAkey", ca_key])
    der = run(["openssl", "x509", "-in", cert, "-outform", "DER"])
    return key, cert, ca_cert, der


def run(args):
    return subprocess.run(args, check=True, capture_output=True).stdout


def bundles(folder):
    key, cert, ca_cert, der = pki(folder)
    out = {}
    budget = 8_000_000

    def cli(name, *options, password="pw"):
        path = os.path.join(folder, name + ".p12")
        run(["openssl", "pkcs12", "-export", "-in", cert, "-inkey", key, "-passout", "pass:" + password,
             "-out", path, *options])
        out[name] = (open(path, "rb").read(), password)

    # Costly within an iteration budget, all of it on one encrypted part; no
    # MAC and an empty password, so the part is read without one.
    out["attack-pbkdf2-sha512-224-aes256"] = (pfx([encrypted_part(pbes2_pbkdf2(budget, "sha512-224"), bytes(64))]), "")
    out["attack-pbkdf2-sha1-aes256"] = (pfx([encrypted_part(pbes2_pbkdf2(budget, "sha1"), bytes(64))]), "")
    out["attack-pkcs12-3des"] = (pfx([encrypted_part(pkcs12_3des(budget), bytes(64))]), "")
    out["attack-whirlpool-mac"] = (pfx([data_part(seq(cert_bag(der)))], mac_data("whirlpool", budget)), "pw")
    out["attack-scrypt"] = (pfx([encrypted_part(pbes2_scrypt(16384, 8, budget // (16384 * 8)), bytes(64))]), "")

    # Many bags, through ocstool's bound (16 MiB) and beyond it.
    bag = cert_bag(der)
    for mib in (16, 48):
        count = (mib << 20) // len(bag)
        out["attack-bags-%dmib" % mib] = (pfx([data_part(seq(*([bag] * count)))]), "")
    count = (16 << 20) // (len(bag) + 20)
    out["attack-one-part-per-bag"] = (pfx([data_part(seq(bag))] * count), "")
    nested = seq(*([bag] * ((16 << 20) // len(bag))))
    for _ in range(16):
        nested = seq(seq(oid(SAFE_CONTENTS_BAG), explicit(0, nested)))
    out["attack-nested-16"] = (pfx([data_part(nested)]), "")
    part = aes_pbkdf2_sha256_part(seq(bag), b"")
    out["attack-encrypted-parts"] = (pfx([part] * ((16 << 20) // len(part))), "")

    # The most each bound lets through: derivations of 8,000,000 units,
    # and a bundle of 1 MiB at the bounds of parts, bags and certificates.
    out["edge-pbkdf2-sha1-aes256"] = (pfx([encrypted_part(pbes2_pbkdf2(budget // 2, "sha1"), bytes(64))]), "")
    out["edge-pbkdf2-sha512-224-aes256"] = (
        pfx([encrypted_part(pbes2_pbkdf2(budget * 100 // 440, "sha512-224"), bytes(64))]), "")
    out["edge-pkcs12-3des"] = (pfx([encrypted_part(pkcs12_3des(budget * 100 // 120), bytes(64))]), "")
    secret = lambda size: seq(oid("1.2.840.113549.1.12.10.1.5"),
                              explicit(0, seq(oid(DATA), explicit(0, octets(bytes(size))))))
    parts = [aes_pbkdf2_sha256_part(seq(*([bag] * 6), *([secret(8)] * 10)), b"") for _ in range(15)]
    parts.append(aes_pbkdf2_sha256_part(seq(*([bag] * 10), *([secret(8)] * 5), secret(900_000)), b""))
    out["edge-16-encrypted-parts-1mib"] = (pfx(parts), "")
    out["edge-100-certificates-256-bags-1mib"] = (pfx([data_part(seq(*([bag] * 100), *([secret(8)] * 155),
                                                                     secret(950_000)))]), "")

    # What users make.
    cli("openssl-default")
    cli("openssl-legacy", "-legacy")
    cli("openssl-aes256-sha256", "-keypbe", "AES-256-CBC", "-certpbe", "AES-256-CBC", "-macalg", "sha256")
    cli("openssl-chain", "-certfile", ca_cert)
    cli("openssl-empty-password", password="")
    cli("openssl-2000000", "-iter", "2000000")
    cli("openssl-2000000-empty", "-iter", "2000000", password="")
    script = ("import sys\n"
              "from cryptography import x509\n"
              "from cryptography.hazmat.primitives import serialization, hashes\n"
              "from cryptography.hazmat.primitives.serialization import pkcs12\n"
              "k = serialization.load_pem_private_key(open(sys.argv[1], 'rb').read(), None)\n"
              "c = x509.load_pem_x509_certificate(open(sys.argv[2], 'rb').read())\n"
              "best = serialization.BestAvailableEncryption(b'pw')\n"
              "built = (serialization.PrivateFormat.PKCS12.encryption_builder().kdf_rounds(50000)\n"
              "         .key_cert_algorithm(pkcs12.PBES.PBESv2SHA256AndAES256CBC).hmac_hash(hashes.SHA256())\n"
              "         .build(b'pw'))\n"
              "open(sys.argv[3], 'wb').write(pkcs12.serialize_key_and_certificates(b'a', k, c, None, best))\n"
              "open(sys.argv[4], 'wb').write(pkcs12.serialize_key_and_certificates(b'a', k, c, None, built))\n")
    best, built = os.path.join(folder, "best.p12"), os.path.join(folder, "built.p12")
    run([sys.executable, "-c", script, key, cert, best, built])
    out["python-best-available"] = (open(best, "rb").read(), "pw")
    out["python-pbes2-builder"] = (open(built, "rb").read(), "pw")
    return out


# --- one import in a process of its own -------------------------------------


def hwm_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def import_one(library, bundle_file, password, store):
    lib = ctypes.CDLL(library)
    lib.ondrixSetLogLevel(0)
    lib.ondrixWin32LibraryInit()
    lib.ondrixSetLogLevel(0)
    lib.ondrixCreateCertStore(store.encode(), b"00112233")
    data = open(bundle_file, "rb").read()
    buffer = ctypes.create_string_buffer(data, len(data))
    lib.ondrixSetCertStoreCertificateP12.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint64,
                                                     ctypes.c_char_p, ctypes.c_char_p]
    before_rss = hwm_kib()
    before = resource.getrusage(resource.RUSAGE_SELF)
    result = lib.ondrixSetCertStoreCertificateP12(b"x", buffer, len(data), password.encode(), None)
    after = resource.getrusage(resource.RUSAGE_SELF)
    cpu = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
    print("%.2f %d %d" % (cpu, (hwm_kib() - before_rss) // 1024, result))


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--one":
        import_one(*sys.argv[2:6])
        return
    library = os.path.abspath(sys.argv[1])
    wanted = sys.argv[2] if len(sys.argv) > 2 else ""
    with tempfile.TemporaryDirectory() as folder:
        print("%-34s %9s %6s %9s %s" % ("bundle", "bytes", "cpu s", "+RSS MiB", "result"))
        for name, (data, password) in bundles(folder).items():
            if wanted not in name:
                continue
            path = os.path.join(folder, name + ".bin")
            open(path, "wb").write(data)
            store = os.path.join(folder, name + ".ocs")
            done = subprocess.run([sys.executable, __file__, "--one", library, path, password, store],
                                  capture_output=True, text=True)
            fields = done.stdout.split()
            if len(fields) == 3:
                cpu, rss, result = fields
                print("%-34s %9d %6s %9s %s" % (name, len(data), cpu, rss, "imported" if result == "0" else
                                                   "refused"), flush=True)
            else:
                print("%-34s %9d failed: %s" % (name, len(data), done.stderr.strip()[-200:]), flush=True)


if __name__ == "__main__":
    main()
