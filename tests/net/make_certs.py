"""Writes the certificates the HTTP client tests use into the folder given
as the only argument, with python3-cryptography (independent of the engine):

  ca.pem/ca.key            a self-signed CA
  server.pem/server.key    issued by the CA for 127.0.0.1 and localhost
  expired.pem/.key         issued by the CA, expired yesterday
  future.pem/.key          issued by the CA, valid from tomorrow
  wrongname.pem/.key       issued by the CA for other.example only
  selfsigned.pem/.key      self-signed, for 127.0.0.1 and localhost
  client.pem/client.key    issued by the CA for TLS clients
"""
import datetime
import ipaddress
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

folder = sys.argv[1]
now = datetime.datetime.utcnow()
day = datetime.timedelta(days=1)


def write(name, certificate, key):
    with open(os.path.join(folder, name + ".pem"), "wb") as f:
        f.write(certificate.public_bytes(serialization.Encoding.PEM))
    with open(os.path.join(folder, name + ".key"), "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))


def name(common):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common)])


def build(subject, key, issuer, issuer_key, start, end, ca=False, names=None, client=False):
    b = (x509.CertificateBuilder().subject_name(name(subject)).issuer_name(name(issuer))
         .public_key(key.public_key()).serial_number(x509.random_serial_number())
         .not_valid_before(start).not_valid_after(end)
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if names:
        b = b.add_extension(x509.SubjectAlternativeName(names), critical=False)
    if not ca:
        usage = ExtendedKeyUsageOID.CLIENT_AUTH if client else ExtendedKeyUsageOID.SERVER_AUTH
        b = b.add_extension(x509.ExtendedKeyUsage([usage]), critical=False)
    return b.sign(issuer_key, hashes.SHA256())


local = [x509.IPAddress(ipaddress.ip_address("127.0.0.1")), x509.DNSName("localhost")]
ca_key = ec.generate_private_key(ec.SECP256R1())
ca = build("Ondrix Test CA", ca_key, "Ondrix Test CA", ca_key, now - day, now + 30 * day, ca=True)
write("ca", ca, ca_key)
for label, start, end, names, client in [
    ("server", now - day, now + 30 * day, local, False),
    ("expired", now - 30 * day, now - day, local, False),
    ("future", now + day, now + 30 * day, local, False),
    ("wrongname", now - day, now + 30 * day, [x509.DNSName("other.example")], False),
    ("client", now - day, now + 30 * day, None, True),
]:
    key = ec.generate_private_key(ec.SECP256R1())
    write(label, build(label, key, "Ondrix Test CA", ca_key, start, end, names=names, client=client), key)
self_key = ec.generate_private_key(ec.SECP256R1())
write("selfsigned", build("selfsigned", self_key, "selfsigned", self_key, now - day, now + 30 * day, names=local),
      self_key)
