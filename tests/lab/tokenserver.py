#!/usr/bin/python3
"""The lab's token service: issues ES256 bearer tokens for the registry.

GET  /token?service=S&scope=repository:NAME:ACTIONS[&scope=...]
     optional HTTP Basic credentials
POST /token  (form: grant_type=password, username, password, service, scope)
GET  /healthz

Anonymous callers get "pull" on public repositories and nothing else; a
known account gets every action it asks for; a wrong password gets 401.

The fault file switches answers to /token: none, 500, 503, badjson,
notoken, slow (optionally "slow SECONDS"), and four that issue a token the
registry rejects as invalid_token: badkey (signed by a key it does not
trust), expired, wrongservice (audience of another service), wrongissuer.
It is read on every request, so tests can flip it at any time.
"""
import argparse
import base64
import hashlib
import hmac
import json
import os
import secrets
import socket
import ssl
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

FAULTS = ("none", "500", "503", "badjson", "notoken", "slow",
          "badkey", "expired", "wrongservice", "wrongissuer")
# What the rejected-token faults put into the claims instead.
WRONG_SERVICE = "other-registry.vantrel.test"
WRONG_ISSUER = "another-token-issuer"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def load_key(key_path, kid_path):
    with open(key_path, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    with open(kid_path) as f:
        return key, f.read().strip()


class Issuer:
    def __init__(self, key, untrusted_key, issuer, lifetime=300):
        self.key, self.kid = key
        self.untrusted_key, self.untrusted_kid = untrusted_key
        self.issuer = issuer
        self.lifetime = lifetime

    def token(self, subject, audience, access, fault="none"):
        """A signed token; the rejected-token faults bend one thing each."""
        now = int(time.time())
        key, kid, issuer, start = self.key, self.kid, self.issuer, now
        if fault == "badkey":
            key, kid = self.untrusted_key, self.untrusted_kid
        elif fault == "expired":
            # Far beyond the minute of clock skew the registry allows.
            start = now - 10 * self.lifetime
        elif fault == "wrongservice":
            audience = WRONG_SERVICE
        elif fault == "wrongissuer":
            issuer = WRONG_ISSUER
        header = {"typ": "JWT", "alg": "ES256", "kid": kid}
        claims = {
            "iss": issuer,
            "sub": subject,
            "aud": audience,  # a single string: the registry rejects a list
            "exp": start + self.lifetime,
            "nbf": start - 10,
            "iat": start,
            "jti": secrets.token_hex(16),
            "access": access,
        }
        signing_input = (b64url(json.dumps(header, separators=(",", ":")).encode())
                         + "." + b64url(json.dumps(claims, separators=(",", ":")).encode()))
        der = key.sign(signing_input.encode("ascii"), ec.ECDSA(hashes.SHA256()))
        r, s = decode_dss_signature(der)
        raw = r.to_bytes(32, "big") + s.to_bytes(32, "big")  # JWS wants r||s, not DER
        return signing_input + "." + b64url(raw), now


def parse_scope(scope):
    """"repository:library/hello:pull,push" -> ("repository", "library/hello", [..])."""
    parts = scope.split(":")
    if len(parts) < 3:
        return None
    rtype, actions = parts[0], parts[-1]
    name = ":".join(parts[1:-1])
    return rtype, name, [a for a in actions.split(",") if a]


class Handler(BaseHTTPRequestHandler):
    server_version = "vantrel-lab-token/1"
    protocol_version = "HTTP/1.1"
    timeout = 30

    def log_message(self, fmt, *args):
        # The path only: never query strings or headers (they may carry secrets).
        sys.stderr.write("%s %s\n" % (self.address_string(), fmt % args))

    def log_request(self, code="-", size="-"):
        path = self.path.split("?", 1)[0]
        self.log_message('"%s %s" %s', self.command, path, code)

    def send_json(self, code, body, extra_headers=()):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for k, v in extra_headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def fault(self):
        """Returns (name, seconds to stall) from the fault file."""
        try:
            with open(self.server.cfg.fault_file) as f:
                words = f.read().split()
        except OSError:
            words = []
        name = words[0] if words and words[0] in FAULTS else "none"
        delay = self.server.cfg.slow_seconds
        if name == "slow" and len(words) > 1:
            try:
                delay = float(words[1])
            except ValueError:
                pass
        return name, delay

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/healthz":
            return self.send_json(200, {"ok": True})
        if url.path != "/token":
            return self.send_json(404, {"errors": [{"code": "NOT_FOUND", "message": "no such path"}]})
        q = urllib.parse.parse_qs(url.query)
        user = password = None
        auth = self.headers.get("Authorization", "")
        if auth.lower().startswith("basic "):
            try:
                user, _, password = base64.b64decode(auth[6:].strip()).decode().partition(":")
            except Exception:
                return self.deny("malformed basic credentials")
        elif auth:
            return self.deny("unsupported authorization scheme")
        self.issue(q.get("service", [""])[0], q.get("scope", []), user, password)

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path != "/token":
            return self.send_json(404, {"errors": [{"code": "NOT_FOUND", "message": "no such path"}]})
        length = int(self.headers.get("Content-Length") or 0)
        form = urllib.parse.parse_qs(self.rfile.read(length).decode())
        if form.get("grant_type", [""])[0] != "password":
            return self.send_json(400, {"error": "unsupported_grant_type"})
        scopes = []
        for s in form.get("scope", []):
            scopes.extend(s.split())
        self.issue(form.get("service", [""])[0], scopes,
                   form.get("username", [None])[0], form.get("password", [None])[0])

    def deny(self, message):
        realm = self.server.cfg.realm
        self.send_json(401, {"errors": [{"code": "UNAUTHORIZED", "message": message}]},
                       [("WWW-Authenticate", 'Basic realm="%s"' % realm)])

    def issue(self, service, scopes, user, password):
        cfg = self.server.cfg
        fault, delay = self.fault()
        if fault == "500":
            return self.send_json(500, {"errors": [{"code": "UNKNOWN", "message": "lab fault: internal error"}]})
        if fault == "503":
            return self.send_json(503, {"errors": [{"code": "UNAVAILABLE", "message": "lab fault: service unavailable"}]})
        if fault == "slow":
            time.sleep(delay)

        if user is not None:
            expected = cfg.accounts.get(user)
            if expected is None or not hmac.compare_digest(expected.encode(), (password or "").encode()):
                return self.deny("invalid username or password")
        if service not in cfg.services:
            return self.send_json(400, {"errors": [{"code": "INVALID_SERVICE", "message": "unknown service"}]})

        access = []
        for scope in scopes:
            parsed = parse_scope(scope)
            if parsed is None:
                continue
            rtype, name, actions = parsed
            if user is not None:
                granted = actions
            elif rtype == "repository" and name in cfg.public_repos:
                granted = [a for a in actions if a == "pull"]
            else:
                granted = []
            if granted:
                access.append({"type": rtype, "name": name, "actions": granted})

        token, issued = cfg.issuer.token(user or "", service, access, fault)
        issued_at = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(issued))
        if fault == "badjson":
            return self.send_json(200, ('{"token": "%s", "expires_in": 300, "issued_at": ' % token[:20]).encode())
        if fault == "notoken":
            return self.send_json(200, {"expires_in": cfg.issuer.lifetime, "issued_at": issued_at})
        self.send_json(200, {"token": token, "access_token": token,
                             "expires_in": cfg.issuer.lifetime, "issued_at": issued_at})


class Server(ThreadingHTTPServer):
    address_family = socket.AF_INET6
    daemon_threads = True

    def server_bind(self):
        # One dual-stack socket answers on the IPv4 and IPv6 addresses alike.
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()

    def get_request(self):
        # The TLS handshake runs in the request's own thread (on first read),
        # so a client that connects and stalls cannot block the accept loop.
        sock, addr = self.socket.accept()
        return self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):
        sys.stderr.write("%s connection error: %s\n" % (client_address[0], sys.exc_info()[1]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=443)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--signing-key", required=True)
    ap.add_argument("--kid-file", required=True)
    ap.add_argument("--untrusted-signing-key", required=True)
    ap.add_argument("--untrusted-kid-file", required=True)
    ap.add_argument("--issuer", required=True)
    ap.add_argument("--realm", required=True)
    ap.add_argument("--service", action="append", required=True)
    ap.add_argument("--public-repo", action="append", default=[])
    ap.add_argument("--accounts-env", required=True,
                    help="environment variable holding 'user:password' pairs, space separated")
    ap.add_argument("--fault-file", required=True)
    ap.add_argument("--slow-seconds", type=float, default=8)
    args = ap.parse_args()

    accounts = {}
    for pair in os.environ.get(args.accounts_env, "").split():
        u, _, p = pair.partition(":")
        accounts[u] = p

    class Cfg:
        pass

    cfg = Cfg()
    cfg.issuer = Issuer(load_key(args.signing_key, args.kid_file),
                        load_key(args.untrusted_signing_key, args.untrusted_kid_file), args.issuer)
    cfg.realm = args.realm
    cfg.services = set(args.service)
    cfg.public_repos = set(args.public_repo)
    cfg.accounts = accounts
    cfg.fault_file = args.fault_file
    cfg.slow_seconds = args.slow_seconds

    srv = Server(("::", args.port), Handler)
    srv.cfg = cfg
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    srv.tls = ctx
    sys.stderr.write("token service listening on [::]:%d\n" % args.port)
    sys.stderr.flush()
    srv.serve_forever()


if __name__ == "__main__":
    main()
