#!/usr/bin/python3
"""Asks one DNS server directly, bypassing the hosts file and getaddrinfo.

Usage: dnsquery.py SERVER NAME TYPE     (TYPE: A or AAAA)

Prints "rcode=NAME" and then one address per line. Exit status 0 when an
answer (possibly empty) arrived, 1 on time-out.
"""
import ipaddress
import os
import socket
import struct
import sys

RCODES = {0: "NOERROR", 2: "SERVFAIL", 3: "NXDOMAIN", 5: "REFUSED"}
TYPES = {"A": 1, "AAAA": 28}


def skip_name(msg, off):
    while True:
        n = msg[off]
        if n & 0xC0 == 0xC0:
            return off + 2
        off += 1
        if n == 0:
            return off
        off += n


def main():
    server, name, qtype_name = sys.argv[1], sys.argv[2].rstrip("."), sys.argv[3].upper()
    qtype = TYPES[qtype_name]
    qid = struct.unpack("!H", os.urandom(2))[0]
    question = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"
    query = struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0) + question + struct.pack("!HH", qtype, 1)
    family = socket.AF_INET6 if ":" in server else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.settimeout(3)
    sock.sendto(query, (server, 53))
    try:
        while True:
            msg, _ = sock.recvfrom(4096)
            if struct.unpack("!H", msg[:2])[0] == qid:
                break
    except socket.timeout:
        print("timeout")
        return 1
    flags, qd, an = struct.unpack("!HHH", msg[2:8])
    print("rcode=" + RCODES.get(flags & 0xF, str(flags & 0xF)))
    off = 12
    for _ in range(qd):
        off = skip_name(msg, off) + 4
    for _ in range(an):
        off = skip_name(msg, off)
        rtype, _, _, rdlen = struct.unpack("!HHIH", msg[off:off + 10])
        off += 10
        if rtype == qtype:
            print(ipaddress.ip_address(msg[off:off + rdlen]))
        off += rdlen
    return 0


if __name__ == "__main__":
    sys.exit(main())
