#!/usr/bin/python3
"""Generates every key and certificate the lab needs, into one directory.

Usage: pki.py OUTDIR DOMAIN

Writes (all EC P-256, PEM):
  ca.pem / ca.key              the lab CA; the client trusts it
  rogue-ca.pem / rogue-ca.key  a second CA nobody trusts
  <name>.pem / <name>.key      server certificates, see SERVERS below
  token-signing.pem / .key     the token service's signing key, self-signed
  token-signing.kid            the key's fingerprint as the registry expects
                               it in the JWT header "kid"
  untrusted-signing.key / .kid a second signing key the registry does not
                               know (the token service's "badkey" fault)
"""
import base64
import datetime
import hashlib
import ipaddress
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

NOW = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
DAY = datetime.timedelta(days=1)


def new_key():
    return ec.generate_private_key(ec.SECP256R1())


def write_key(path, key):
    data = key.private_bytes(
        serialization.Encoding.PEM,
        serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption(),
    )
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def write_cert(path, cert):
    with open(path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))


def make_ca(common_name):
    key = new_key()
    name = x509.Name([
        x509.NameAttribute(NameOID.ORGANIZATION_NAME, "vantrel lab"),
        x509.NameAttribute(NameOID.COMMON_NAME, common_name),
    ])
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(NOW - DAY)
        .not_valid_after(NOW + 3650 * DAY)
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(
            x509.KeyUsage(
                digital_signature=True, content_commitment=False,
                key_encipherment=False, data_encipherment=False,
                key_agreement=False, key_cert_sign=True, crl_sign=True,
                encipher_only=False, decipher_only=False),
            critical=True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()),
                       critical=False)
        .sign(key, hashes.SHA256())
    )
    return key, cert


def make_leaf(ca_key, ca_cert, dns_names, not_before, not_after):
    key = new_key()
    san = [x509.DNSName(n) for n in dns_names]
    cert = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, dns_names[0])]))
        .issuer_name(ca_cert.subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(not_before)
        .not_valid_after(not_after)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.SubjectAlternativeName(san), critical=False)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()),
            critical=False)
        .sign(ca_key, hashes.SHA256())
    )
    return key, cert


def key_id(public_key):
    """The registry's key fingerprint: SHA-256 of the DER SubjectPublicKeyInfo,
    first 240 bits, base32, in groups of four joined by ':'."""
    der = public_key.public_bytes(serialization.Encoding.DER,
                                  serialization.PublicFormat.SubjectPublicKeyInfo)
    digest = hashlib.sha256(der).digest()[:30]
    b32 = base64.b32encode(digest).decode("ascii").rstrip("=")
    return ":".join(b32[i:i + 4] for i in range(0, len(b32), 4))


def main():
    outdir, domain = sys.argv[1], sys.argv[2]
    os.makedirs(outdir, exist_ok=True)

    def d(host):
        return f"{host}.{domain}"

    ca_key, ca_cert = make_ca("vantrel lab CA")
    write_key(os.path.join(outdir, "ca.key"), ca_key)
    write_cert(os.path.join(outdir, "ca.pem"), ca_cert)

    rogue_key, rogue_cert = make_ca("vantrel lab rogue CA")
    write_key(os.path.join(outdir, "rogue-ca.key"), rogue_key)
    write_cert(os.path.join(outdir, "rogue-ca.pem"), rogue_cert)

    valid = (NOW - DAY, NOW + 365 * DAY)
    expired = (NOW - 400 * DAY, NOW - 30 * DAY)
    servers = {
        # file name: (issuer, names, validity)
        "registry": ((ca_key, ca_cert),
                     [d("registry"), d("mismatch"), d("stale")], valid),
        "auth": ((ca_key, ca_cert), [d("auth")], valid),
        "wrongname": ((ca_key, ca_cert), [d("other")], valid),
        "untrusted": ((rogue_key, rogue_cert), [d("untrusted")], valid),
        "expired": ((ca_key, ca_cert), [d("expired")], expired),
        "deadauth": ((ca_key, ca_cert), [d("deadauth")], valid),
        "basicauth": ((ca_key, ca_cert), [d("basicauth")], valid),
        "open": ((ca_key, ca_cert), [d("open")], valid),
    }
    for fname, ((ikey, icert), names, (nb, na)) in servers.items():
        key, cert = make_leaf(ikey, icert, names, nb, na)
        write_key(os.path.join(outdir, fname + ".key"), key)
        write_cert(os.path.join(outdir, fname + ".pem"), cert)

    # The signing key's certificate goes into the registry's rootcertbundle;
    # the registry only uses its public key, looked up by "kid".
    sign_key = new_key()
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "vantrel lab token signer")])
    sign_cert = (
        x509.CertificateBuilder()
        .subject_name(name).issuer_name(name)
        .public_key(sign_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(NOW - DAY).not_valid_after(NOW + 365 * DAY)
        .sign(sign_key, hashes.SHA256())
    )
    write_key(os.path.join(outdir, "token-signing.key"), sign_key)
    write_cert(os.path.join(outdir, "token-signing.pem"), sign_cert)
    with open(os.path.join(outdir, "token-signing.kid"), "w") as f:
        f.write(key_id(sign_key.public_key()) + "\n")

    # A key of the same kind that is in no rootcertbundle: tokens it signs
    # are well formed, but the registry does not trust their signer.
    rogue_sign_key = new_key()
    write_key(os.path.join(outdir, "untrusted-signing.key"), rogue_sign_key)
    with open(os.path.join(outdir, "untrusted-signing.kid"), "w") as f:
        f.write(key_id(rogue_sign_key.public_key()) + "\n")


if __name__ == "__main__":
    main()
