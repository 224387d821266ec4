#!/usr/bin/python3
"""Local HTTPS fixtures for the probe, token and registry client tests.

Everything listens on 127.0.0.1 only.

  https_fixture.py certs OUTDIR
      ca.pem/ca.key, good.pem/key (localhost, registry.localhost, 127.0.0.1,
      ::1),
      wrongname.pem/key (other.test), expired.pem/key,
      untrusted.pem/key issued by rogue-ca.pem, and cnonly.pem/key, which
      names localhost in its Common Name alone (no subjectAltName).
  https_fixture.py serve CERT KEY LOG [--root-redirect] [--body endless|slow]
                         [--script FILE] [--no-tickets]
      an HTTPS server; prints its port, logs one JSON line per request
      (the parsed headers, and "raw": the request head as it came).
      With --body, "/" and "/v2/" answer with a body that never ends
      (endless: chunks as fast as they go) or that declares 1 KiB and then
      trickles one byte every 0.2 s (slow).
      With --script, FILE holds a JSON object that maps a path (without its
      query) to the answer the test chose: {"status": 200, "headers":
      [["Name", "value"], ...], "body": "text"}, where "{BASE}" in a header
      value or the body stands for this server's https://127.0.0.1:PORT.
      A key made of a path, a blank and an Authorization value answers
      only the requests to that path that carry exactly that value, before
      the path's own key.
      A scripted path takes precedence over the built-in answers. An
      answer with "action": "reset" resets the connection once the request
      head is read; with "action": "close" it is closed cleanly without an
      answer; with "action": "silent" it never answers (the connection is
      held for at most 30 s). An answer with "raw": "text" sends the text
      as the whole answer, byte for byte, and then closes the connection.
      Among the built-in answers: /token/pullonly grants the token "good"
      to a login whose scope asks for pull alone, refuses a login that asks
      for more with 403 and a request without a login with 401; the
      manifests of the repository "guarded" answer 401 with a
      bearer challenge for /token/token, and 200 to its token.
      An answer with "repeat": N sends its body N times over; with
      "encoding": "gzip" or "deflate" the body is sent compressed so (zlib
      format for deflate), with that Content-Encoding; with "gzip-members"
      its two halves as two gzip members, one after the other; with
      "gzip-trailing" gzip followed by bytes that are no gzip member; with
      "gzip-cut" gzip without its last 4 bytes. These three are sent with
      "Content-Encoding: gzip".
      Among the built-in token answers, /token/gzip-empty-members and
      /token/gzip-flushes send "Content-Encoding: gzip" and a body that
      never ends and decodes to nothing: gzip members without content, one
      after the other, or one member of empty flushed blocks.
      With --no-tickets, no TLS session ticket is sent after the
      handshake, so nothing arrives on an idle pooled connection.
  https_fixture.py h2flood CERT KEY --frames ping|settings
      an HTTPS server that speaks HTTP/2 only; prints its port. On each
      connection it sends its SETTINGS and then PING (or SETTINGS) frames
      as fast as they go for at most 120 s, never reading what the client
      sends back.
  https_fixture.py h2goaway CERT KEY LOG --mode refuse-first|refuse-all|refuse-second|processed|begun
      an HTTPS server that speaks HTTP/2 only and ends connections with
      GOAWAY; prints its port, logs one JSON line per request received
      ({"connection": N, "stream": ID}, connections counted from 1). A
      request that is not refused is answered 200 with the body "ok".
      refuse-first: the first connection answers its request with GOAWAY
      (last stream 0); later connections answer.
      refuse-all: every connection does so.
      refuse-second: each connection answers its first request and answers
      the next with GOAWAY (last stream: the first one's).
      processed: each request gets no answer but a GOAWAY whose last stream
      is its own (the server may have processed it).
      begun: each request gets the head of its answer (200) and a part of
      its body, then GOAWAY (last stream 0).
      After a GOAWAY the server stops sending and closes once the client
      has (at most 5 s later), as a server that shuts down gracefully does.
  https_fixture.py tlspeer CERT KEY CA --mode h1-over-h2|client-cert-12|client-cert-13
      an HTTPS server that misbehaves in one way; prints its port.
      h1-over-h2: agrees on "h2" by ALPN, then answers in HTTP/1.1
      ("HTTP/1.1 400 Bad Request") and holds the connection open.
      client-cert-12: TLS 1.2 only, requires a client certificate issued by
      CA; without one the handshake ends in a handshake_failure alert, and
      the connection is then reset.
      client-cert-13: the same over TLS 1.3, where the server's
      certificate_required alert reaches the client after its handshake;
      the connection is then held until the client closes it.
  https_fixture.py proxy LOG [--mode endless-407|refuse-407|silent-200]
      a plain CONNECT proxy; prints its port, logs each CONNECT target.
      A target named under "localhost" is reached at 127.0.0.1, as the
      client itself reaches such a name.
      With --mode, every CONNECT is answered with a 407 whose body never
      ends (endless-407), with a plain 407 (refuse-407), or with 200 and
      then nothing (silent-200).
"""
import datetime
import gzip
import http.server
import ipaddress
import json
import os
import select
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time
import urllib.parse
import zlib

NOW = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
DAY = datetime.timedelta(days=1)


def certs(outdir):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    def write(name, key, cert):
        with open(os.path.join(outdir, name + ".key"), "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
        with open(os.path.join(outdir, name + ".pem"), "wb") as f:
            f.write(cert.public_bytes(serialization.Encoding.PEM))

    def ca(cn):
        key = ec.generate_private_key(ec.SECP256R1())
        subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])
        cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
                .public_key(key.public_key()).serial_number(x509.random_serial_number())
                .not_valid_before(NOW - DAY).not_valid_after(NOW + 30 * DAY)
                .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False),
                               critical=True)
                .sign(key, hashes.SHA256()))
        return key, cert

    def leaf(ca_key, ca_cert, names, before, after, san=True):
        key = ec.generate_private_key(ec.SECP256R1())
        alt = []
        for n in names:
            try:
                alt.append(x509.IPAddress(ipaddress.ip_address(n)))
            except ValueError:
                alt.append(x509.DNSName(n))
        builder = (x509.CertificateBuilder()
                   .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, names[0])]))
                   .issuer_name(ca_cert.subject).public_key(key.public_key())
                   .serial_number(x509.random_serial_number())
                   .not_valid_before(before).not_valid_after(after)
                   .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True))
        if san:
            builder = builder.add_extension(x509.SubjectAlternativeName(alt), critical=False)
        cert = builder.sign(ca_key, hashes.SHA256())
        return key, cert

    ca_key, ca_cert = ca("vantrel test CA")
    write("ca", ca_key, ca_cert)
    rogue_key, rogue_cert = ca("untrusted test CA")
    write("rogue-ca", rogue_key, rogue_cert)
    local = ["localhost", "registry.localhost", "127.0.0.1", "::1"]
    write("good", *leaf(ca_key, ca_cert, local, NOW - DAY, NOW + 30 * DAY))
    write("wrongname", *leaf(ca_key, ca_cert, ["other.test"], NOW - DAY, NOW + 30 * DAY))
    write("expired", *leaf(ca_key, ca_cert, local, NOW - 30 * DAY, NOW - 2 * DAY))
    write("untrusted", *leaf(rogue_key, rogue_cert, local, NOW - DAY, NOW + 30 * DAY))
    write("cnonly", *leaf(ca_key, ca_cert, ["localhost"], NOW - DAY, NOW + 30 * DAY, san=False))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root_redirect = False
    body_mode = None
    script = {}
    log_path = None
    log_lock = threading.Lock()

    def log_message(self, *args):
        pass

    def record(self):
        entry = {"path": self.path, "client_port": self.client_address[1],
                 "headers": {k.lower(): v for k, v in self.headers.items()},
                 "raw": self.raw_requestline.decode("latin-1") + self.headers.as_string()}
        with self.log_lock, open(self.log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def stream(self, status, headers=(), chunk=b"x" * 65536, delay=0.0, first=b""):
        """A chunked body that goes on until the client hangs up: `first`,
        then `chunk` over and over."""
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.close_connection = True
        try:
            if first:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(first), first))
            while True:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                if delay:
                    time.sleep(delay)
        except OSError:
            pass

    def trickle(self, status, headers=(), declared=1024):
        """Declares a small body and sends it one byte every 0.2 s."""
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(declared))
        self.end_headers()
        self.close_connection = True
        try:
            for _ in range(declared):
                self.wfile.write(b"x")
                time.sleep(0.2)
        except OSError:
            pass

    def short_body(self, status, sent, declared=1024):
        """Declares a body longer than the one it sends, then hangs up."""
        self.send_response(status)
        self.send_header("Content-Length", str(declared))
        self.end_headers()
        self.wfile.write(sent)
        self.wfile.flush()
        self.close_connection = True

    def endless_headers(self):
        """A response head that never ends."""
        self.send_response(200)
        self.flush_headers()
        self.close_connection = True
        try:
            while True:
                self.wfile.write(b"X-Filler: " + b"f" * 1000 + b"\r\n")
        except OSError:
            pass

    def body(self, status, body, headers=()):
        if self.body_mode == "endless":
            return self.stream(status, headers)
        if self.body_mode == "slow":
            return self.trickle(status, headers)
        return self.reply(status, body, headers)

    def base(self):
        return "https://127.0.0.1:%d" % self.server.server_address[1]

    def scripted(self, answer):
        def fill(text):
            return text.replace("{BASE}", self.base())
        action = answer.get("action")
        if action == "reset":
            self.close_connection = True
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            return None
        if action == "close":
            self.close_connection = True
            return None
        if action == "silent":
            self.close_connection = True
            select.select([self.connection], [], [], 30)
            return None
        if "raw" in answer:
            self.close_connection = True
            self.wfile.write(fill(answer["raw"]).encode("utf-8", "surrogateescape"))
            self.wfile.flush()
            return None
        headers = [(k, fill(v)) for k, v in answer.get("headers", [])]
        body = fill(answer.get("body", "")).encode("utf-8", "surrogateescape") * answer.get("repeat", 1)
        encoding = answer.get("encoding")
        if encoding == "gzip":
            body = gzip.compress(body)
        elif encoding == "gzip-members":
            half = len(body) // 2
            body = gzip.compress(body[:half]) + gzip.compress(body[half:])
        elif encoding == "gzip-trailing":
            body = gzip.compress(body) + b"\0\0not a member"
        elif encoding == "gzip-cut":
            body = gzip.compress(body)[:-4]
        elif encoding == "deflate":
            body = zlib.compress(body)
        if encoding:
            headers.append(("Content-Encoding", encoding.split("-")[0]))
        return self.reply(answer.get("status", 200), body, headers)

    def do_GET(self):
        self.record()
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        auth = self.headers.get("Authorization", "")
        if auth and path + " " + auth in self.script:
            return self.scripted(self.script[path + " " + auth])
        if path in self.script:
            return self.scripted(self.script[path])
        if path == "/":
            if self.root_redirect:
                return self.reply(302, b"", [("Location", "/elsewhere")])
            return self.body(200, b"root")
        if path == "/v2/":
            if auth == "Bearer good":
                return self.reply(200, b"{}")
            if auth == "Bearer missing":
                return self.reply(404, b"{}")
            challenge = 'Bearer realm="%s/token/token",service="Fixture",scope="repository:a/b:pull"' % self.base()
            return self.body(401, b'{"errors":[]}', [("WWW-Authenticate", challenge)])
        if path.startswith("/v2/guarded/manifests/"):
            # A manifest that asks for a token when /v2/ asks for none: a
            # refusal with a challenge that names this server's token
            # service, 200 to its token.
            if auth in ("Bearer abc", "Bearer good"):
                return self.reply(200, b"{}")
            challenge = 'Bearer realm="%s/token/token",service="Fixture",scope="repository:guarded:pull"' % self.base()
            return self.reply(401, b'{"errors":[]}', [("WWW-Authenticate", challenge)])
        kinds = {"/v2/oci-image/": "application/vnd.oci.image.manifest.v1+json",
                 "/v2/oci-index/": "application/vnd.oci.image.index.v1+json"}
        for prefix, kind in kinds.items():
            if path.startswith(prefix + "manifests/"):
                # Stored as an OCI kind, open to anyone and to a good token:
                # a request that does not accept the kind gets 404, as a
                # registry answers it.
                if kind not in [t.strip() for t in self.headers.get("Accept", "").split(",")]:
                    return self.reply(404, b'{"errors":[{"code":"MANIFEST_UNKNOWN"}]}')
                status = 200 if auth in ("", "Bearer good") else 401
                return self.reply(status, b"{}", [("Content-Type", kind)])
        if path.startswith("/v2/") and "/manifests/" in path:
            status = {"Bearer good": 200, "Bearer forbid": 403, "Bearer missing": 404}.get(auth, 401)
            return self.reply(status, b"{}")
        if path.startswith("/token/"):
            case = path[len("/token/"):]
            if case == "endless":
                return self.stream(200, [("Content-Type", "application/json")])
            if case == "trickle":
                return self.stream(200, [("Content-Type", "application/json")], chunk=b" ", delay=0.2)
            if case == "headers":
                return self.endless_headers()
            gzipped = [("Content-Type", "application/json"), ("Content-Encoding", "gzip")]
            if case == "gzip-empty-members":
                return self.stream(200, gzipped, chunk=gzip.compress(b"") * 4096)
            if case == "gzip-flushes":
                # A gzip header, then empty stored blocks that never end the
                # member (each a sync flush of nothing).
                flush = zlib.compressobj(wbits=31)
                header = flush.compress(b"") + flush.flush(zlib.Z_SYNC_FLUSH)
                return self.stream(200, gzipped, chunk=b"\0\0\0\xff\xff" * 16384, first=header)
            if case == "short":
                return self.short_body(200, b'{"token":"ab')
            if case == "pullonly":
                # Pull for a login, and nothing more: a request for any
                # other action is refused whole (403, the login is known),
                # and so is a request without a login (401).
                scope = urllib.parse.parse_qs(url.query).get("scope", [""])[0]
                if auth.startswith("Basic ") and scope.rsplit(":", 1)[-1] == "pull":
                    return self.reply(200, b'{"token":"good"}', [("Content-Type", "application/json")])
                status = 403 if auth.startswith("Basic ") else 401
                return self.reply(status, b'{"details":"pull only"}', [("Content-Type", "application/json")])
            bodies = {
                "token": (200, b'{"token":"abc","access_token":"other"}'),
                "access_token": (200, b'{"token":null,"access_token":"xyz"}'),
                "empty": (200, b'{"token":""}'),
                "null": (200, b"null"),
                "object": (200, b"{}"),
                "array": (200, b"[1,2]"),
                "401": (401, b'{"details":"unauthorized"}'),
                "timeoutbody": (503, b"upstream timeout"),
                "badjson": (200, b"<html>not json</html>"),
                "oversize": (200, b"{" + b" " * (5 * 1024 * 1024) + b"}"),
                "limit": (200, b'{"token":"big"}' + b" " * (4 * 1024 * 1024 - 15)),
                "echo": (200, json.dumps({"token": auth}).encode()),
            }
            status, body = bodies.get(case, (404, b"no such case"))
            return self.reply(status, body, [("Content-Type", "application/json")])
        if path.startswith("/redirect/"):
            n = int(path[len("/redirect/"):])
            if n == 0:
                return self.reply(200, json.dumps({"token": auth}).encode())
            return self.reply(302, b"", [("Location", "/redirect/%d" % (n - 1))])
        if path == "/goto":
            target = urllib.parse.parse_qs(url.query)["to"][0]
            return self.reply(307, b"", [("Location", target)])
        self.reply(404, b"not found")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def serve(cert, key, log, root_redirect, body_mode, script, no_tickets):
    if script:
        with open(script) as f:
            Handler.script = json.load(f)
    Handler.root_redirect = root_redirect
    Handler.body_mode = body_mode
    Handler.log_path = log
    httpd = Server(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    if no_tickets:
        ctx.num_tickets = 0
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    print(httpd.server_address[1], flush=True)
    httpd.serve_forever()


def serve_each(handle):
    """Listens on a free port of 127.0.0.1, prints it, and hands every
    connection to `handle` on a thread of its own."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


def h2flood(cert, key, frames):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.set_alpn_protocols(["h2"])

    def frame(kind, payload):
        # length (24 bits), type, flags, stream 0
        return struct.pack(">I", len(payload))[1:] + bytes([kind, 0]) + struct.pack(">I", 0) + payload

    one = frame(6, b"\0" * 8) if frames == "ping" else frame(4, b"")
    burst = one * 1000

    def flood(conn):
        deadline = time.monotonic() + 120
        try:
            tls = ctx.wrap_socket(conn, server_side=True)
            tls.sendall(frame(4, b""))
            while time.monotonic() < deadline:
                tls.sendall(burst)
        except OSError:
            # The client gave up: the connection is held, not reset.
            time.sleep(max(0.0, deadline - time.monotonic()))
        finally:
            conn.close()

    serve_each(flood)


def h2goaway(cert, key, log, mode):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.set_alpn_protocols(["h2"])
    lock = threading.Lock()
    connections = [0]

    def frame(kind, flags, stream, payload=b""):
        return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload

    def exact(tls, n):
        data = b""
        while len(data) < n:
            more = tls.recv(n - len(data))
            if not more:
                raise EOFError
            data += more
        return data

    head_200 = b"\x88"  # ":status: 200", the static table's entry 8
    end_headers, end_stream, ack = 4, 1, 1

    def goaway_and_close(tls, last):
        tls.sendall(frame(7, 0, 0, struct.pack(">II", last, 0)))
        tls.shutdown(socket.SHUT_WR)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            ready, _, _ = select.select([tls], [], [], 0.5)
            if ready and not tls.recv(65536):
                break

    def answer(conn):
        with lock:
            connections[0] += 1
            n = connections[0]
        try:
            tls = ctx.wrap_socket(conn, server_side=True)
            exact(tls, 24)  # the client's preface
            tls.sendall(frame(4, 0, 0))
            requests, last = 0, 0
            while True:
                head = exact(tls, 9)
                length = struct.unpack(">I", b"\0" + head[:3])[0]
                kind, flags = head[3], head[4]
                stream = struct.unpack(">I", head[5:9])[0] & 0x7FFFFFFF
                exact(tls, length)
                if kind == 4 and not flags & ack:
                    tls.sendall(frame(4, ack, 0))
                if kind != 1:  # HEADERS: a request
                    continue
                requests += 1
                with lock, open(log, "a") as f:
                    f.write(json.dumps({"connection": n, "stream": stream}) + "\n")
                if mode == "processed":
                    return goaway_and_close(tls, stream)
                if mode == "begun":
                    tls.sendall(frame(1, end_headers, stream, head_200) + frame(0, 0, stream, b"o"))
                    return goaway_and_close(tls, 0)
                if (mode == "refuse-all" or (mode == "refuse-first" and n == 1)
                        or (mode == "refuse-second" and requests == 2)):
                    return goaway_and_close(tls, last)
                tls.sendall(frame(1, end_headers, stream, head_200) + frame(0, end_stream, stream, b"ok"))
                last = stream
        except (EOFError, OSError):
            pass
        finally:
            conn.close()

    serve_each(answer)


def tlspeer(cert, key, ca, mode):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    if mode == "h1-over-h2":
        ctx.set_alpn_protocols(["h2"])
    else:
        version = ssl.TLSVersion.TLSv1_2 if mode == "client-cert-12" else ssl.TLSVersion.TLSv1_3
        ctx.minimum_version = ctx.maximum_version = version
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(ca)

    def hold(conn, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            ready, _, _ = select.select([conn], [], [], 1)
            if ready and not conn.recv(65536):
                return

    def answer(conn):
        tls = ctx.wrap_socket(conn, server_side=True, do_handshake_on_connect=False)
        try:
            tls.do_handshake()
            if mode == "h1-over-h2":
                tls.recv(65536)
                tls.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\n"
                            b"Content-Length: 11\r\n\r\nBad Request")
                hold(tls, 60)
        except (OSError, ssl.SSLError):
            pass
        if mode == "client-cert-13":
            # The alert went out; the connection is held, so the client
            # reads the alert rather than a reset.
            raw = socket.socket(fileno=tls.detach())
            hold(raw, 30)
            raw.close()
            return
        if mode == "client-cert-12":
            # The alert went out; then the connection is reset.
            tls.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        tls.close()

    serve_each(answer)


class ProxyHandler(socketserver.StreamRequestHandler):
    log_path = None
    mode = None

    def misbehave(self):
        """Answers CONNECT the way --mode asks, until the client hangs up."""
        try:
            if self.mode == "endless-407":
                self.wfile.write(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                                 b"Proxy-Authenticate: Basic realm=\"fixture\"\r\n"
                                 b"Transfer-Encoding: chunked\r\n\r\n")
                chunk = b"x" * 4096
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            elif self.mode == "refuse-407":
                self.wfile.write(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                                 b"Proxy-Authenticate: Basic realm=\"fixture\"\r\n"
                                 b"Content-Length: 0\r\n\r\n")
                self.wfile.flush()
            elif self.mode == "silent-200":
                self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
                self.wfile.flush()
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline:
                    ready, _, _ = select.select([self.connection], [], [], 1)
                    if ready and not self.connection.recv(65536):
                        break
        except OSError:
            pass

    def handle(self):
        line = self.rfile.readline().decode("latin-1").strip()
        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
            pass
        with open(self.log_path, "a") as f:
            f.write(line + "\n")
        parts = line.split()
        if self.mode:
            return self.misbehave()
        if len(parts) < 2 or parts[0] != "CONNECT":
            self.wfile.write(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        host, port = parts[1].rsplit(":", 1)
        if host == "localhost" or host.endswith(".localhost"):
            host = "127.0.0.1"
        try:
            upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=5)
        except OSError:
            self.wfile.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        self.wfile.write(b"HTTP/1.1 200 Connection Established\r\n\r\n")
        self.wfile.flush()
        sockets = [self.connection, upstream]
        while True:
            ready, _, _ = select.select(sockets, [], [], 10)
            if not ready:
                break
            for s in ready:
                data = s.recv(65536)
                if not data:
                    upstream.close()
                    return
                (upstream if s is self.connection else self.connection).sendall(data)


def proxy(log, mode):
    ProxyHandler.log_path = log
    ProxyHandler.mode = mode
    srv = socketserver.ThreadingTCPServer(("127.0.0.1", 0), ProxyHandler)
    srv.daemon_threads = True
    print(srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "certs":
        certs(sys.argv[2])
    elif cmd == "serve":
        opts = sys.argv[5:]
        body_mode = opts[opts.index("--body") + 1] if "--body" in opts else None
        script = opts[opts.index("--script") + 1] if "--script" in opts else None
        serve(sys.argv[2], sys.argv[3], sys.argv[4], "--root-redirect" in opts, body_mode, script,
              "--no-tickets" in opts)
    elif cmd == "h2flood":
        opts = sys.argv[4:]
        h2flood(sys.argv[2], sys.argv[3], opts[opts.index("--frames") + 1])
    elif cmd == "h2goaway":
        opts = sys.argv[5:]
        h2goaway(sys.argv[2], sys.argv[3], sys.argv[4], opts[opts.index("--mode") + 1])
    elif cmd == "tlspeer":
        opts = sys.argv[5:]
        tlspeer(sys.argv[2], sys.argv[3], sys.argv[4], opts[opts.index("--mode") + 1])
    elif cmd == "proxy":
        opts = sys.argv[3:]
        proxy(sys.argv[2], opts[opts.index("--mode") + 1] if "--mode" in opts else None)
    else:
        sys.exit("unknown command " + cmd)
