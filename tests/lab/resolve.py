#!/usr/bin/python3
"""Shows what getaddrinfo() answers for a name, the way the tool asks.

Usage (inside the client namespace): resolve.py NAME [PORT]

Prints three lines, each "label addr addr ...":
  inet   every address from getaddrinfo(AF_INET)
  inet6  every address from getaddrinfo(AF_INET6)
  first  the first address from getaddrinfo(AF_UNSPEC), the one a connect
         loop would try first
An empty list means the lookup failed. The last line says whether "first" is
among the per-family answers. The calls are made in that order, once each.
"""
import socket
import sys


def lookup(name, port, family):
    try:
        infos = socket.getaddrinfo(name, port, family, socket.SOCK_STREAM)
    except socket.gaierror:
        return []
    out = []
    for info in infos:
        if info[4][0] not in out:
            out.append(info[4][0])
    return out


def main():
    name = sys.argv[1]
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 443
    v4 = lookup(name, port, socket.AF_INET)
    v6 = lookup(name, port, socket.AF_INET6)
    first = lookup(name, port, socket.AF_UNSPEC)[:1]
    print("inet", *v4)
    print("inet6", *v6)
    print("first", *first)
    if first:
        print("among" if first[0] in v4 + v6 else "not-among")
    else:
        print("unresolved")


if __name__ == "__main__":
    main()
