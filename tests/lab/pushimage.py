#!/usr/bin/python3
"""Pushes a small test image through the registry's real token flow.

Usage: pushimage.py REGISTRY_URL REPO TAG MESSAGE   (credentials: LAB_USER, LAB_PASSWORD)

Runs inside the client namespace and so relies on the client's trust store
and resolver. Builds a one-layer image (a gzip'd tar holding hello.txt),
uploads the layer and config blobs, then puts a schema 2 manifest.
Prints the manifest digest.
"""
import base64
import gzip
import hashlib
import io
import json
import os
import re
import ssl
import sys
import tarfile
import urllib.error
import urllib.parse
import urllib.request

MANIFEST_TYPE = "application/vnd.docker.distribution.manifest.v2+json"
CONFIG_TYPE = "application/vnd.docker.container.image.v1+json"
LAYER_TYPE = "application/vnd.docker.image.rootfs.diff.tar.gzip"

CTX = ssl.create_default_context()
OPENER = urllib.request.build_opener(urllib.request.HTTPSHandler(context=CTX),
                                     urllib.request.ProxyHandler({}))


def request(method, url, data=None, headers=None):
    req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    try:
        with OPENER.open(req, timeout=10) as resp:
            return resp.status, resp.headers, resp.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def sha256(data):
    return "sha256:" + hashlib.sha256(data).hexdigest()


def build_image(message):
    payload = (message + "\n").encode()
    tar_buf = io.BytesIO()
    with tarfile.open(fileobj=tar_buf, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        info = tarfile.TarInfo("hello.txt")
        info.size, info.mode, info.mtime = len(payload), 0o644, 0
        tar.addfile(info, io.BytesIO(payload))
    tar_bytes = tar_buf.getvalue()
    layer = gzip.compress(tar_bytes, mtime=0)
    config = json.dumps({
        "architecture": "amd64",
        "os": "linux",
        "config": {"Cmd": ["/bin/cat", "/hello.txt"]},
        "rootfs": {"type": "layers", "diff_ids": [sha256(tar_bytes)]},
        "history": [{"created_by": "vantrel lab", "created": "2020-01-01T00:00:00Z"}],
    }, sort_keys=True).encode()
    manifest = json.dumps({
        "schemaVersion": 2,
        "mediaType": MANIFEST_TYPE,
        "config": {"mediaType": CONFIG_TYPE, "size": len(config), "digest": sha256(config)},
        "layers": [{"mediaType": LAYER_TYPE, "size": len(layer), "digest": sha256(layer)}],
    }, indent=3).encode()
    return layer, config, manifest


def get_token(registry, repo, user, password):
    status, headers, _ = request("GET", registry + "/v2/")
    challenge = headers.get("WWW-Authenticate", "")
    if status != 401 or not challenge.lower().startswith("bearer "):
        sys.exit("unexpected /v2/ answer %s %r" % (status, challenge))
    params = dict(re.findall(r'(\w+)="([^"]*)"', challenge))
    query = urllib.parse.urlencode({"service": params["service"],
                                    "scope": "repository:%s:pull,push" % repo})
    basic = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
    status, _, body = request("GET", params["realm"] + "?" + query,
                              headers={"Authorization": "Basic " + basic})
    if status != 200:
        sys.exit("token request failed: %s" % status)
    return json.loads(body)["token"]


def upload_blob(registry, repo, auth, blob):
    digest = sha256(blob)
    status, _, _ = request("HEAD", "%s/v2/%s/blobs/%s" % (registry, repo, digest), headers=auth)
    if status == 200:
        return
    status, headers, body = request("POST", "%s/v2/%s/blobs/uploads/" % (registry, repo),
                                    data=b"", headers=auth)
    if status != 202:
        sys.exit("upload start failed: %s %s" % (status, body[:200]))
    location = urllib.parse.urljoin(registry, headers["Location"])
    sep = "&" if "?" in location else "?"
    status, _, body = request("PUT", location + sep + "digest=" + urllib.parse.quote(digest),
                              data=blob, headers=dict(auth, **{
                                  "Content-Type": "application/octet-stream"}))
    if status != 201:
        sys.exit("blob upload failed: %s %s" % (status, body[:200]))


def main():
    registry, repo, tag, message = sys.argv[1:5]
    auth = {"Authorization": "Bearer " + get_token(
        registry, repo, os.environ["LAB_USER"], os.environ["LAB_PASSWORD"])}
    layer, config, manifest = build_image(message)
    upload_blob(registry, repo, auth, layer)
    upload_blob(registry, repo, auth, config)
    status, headers, body = request("PUT", "%s/v2/%s/manifests/%s" % (registry, repo, tag),
                                    data=manifest,
                                    headers=dict(auth, **{"Content-Type": MANIFEST_TYPE}))
    if status != 201:
        sys.exit("manifest put failed: %s %s" % (status, body[:300]))
    print(headers.get("Docker-Content-Digest") or sha256(manifest))


if __name__ == "__main__":
    main()
