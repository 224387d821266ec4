#!/usr/bin/python3
"""Pushes a small test image through the registry's real token flow.

Usage: pushimage.py [--kind schema2|oci|oci-index] REGISTRY_URL REPO TAG MESSAGE
       (credentials: LAB_USER, LAB_PASSWORD)

Runs inside the client namespace and so relies on the client's trust store
and resolver. Builds a one-layer image (a gzip'd tar holding hello.txt),
uploads the layer and config blobs, then puts its manifest under TAG:
- schema2 (the default): a Docker schema 2 manifest;
- oci: an OCI image manifest (OCI config and layer types);
- oci-index: the OCI image manifest pushed by digest, and under TAG an OCI
  image index with one entry for linux/amd64 and one for linux/arm64, both
  naming that manifest.
Prints the digest of what TAG names.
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
OCI_MANIFEST_TYPE = "application/vnd.oci.image.manifest.v1+json"
OCI_INDEX_TYPE = "application/vnd.oci.image.index.v1+json"
OCI_CONFIG_TYPE = "application/vnd.oci.image.config.v1+json"
OCI_LAYER_TYPE = "application/vnd.oci.image.layer.v1.tar+gzip"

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


def build_image(message, oci=False):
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
        "mediaType": OCI_MANIFEST_TYPE if oci else MANIFEST_TYPE,
        "config": {"mediaType": OCI_CONFIG_TYPE if oci else CONFIG_TYPE, "size": len(config),
                   "digest": sha256(config)},
        "layers": [{"mediaType": OCI_LAYER_TYPE if oci else LAYER_TYPE, "size": len(layer),
                    "digest": sha256(layer)}],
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


def put_manifest(registry, repo, reference, auth, body, media_type):
    status, headers, answer = request("PUT", "%s/v2/%s/manifests/%s" % (registry, repo, reference),
                                      data=body, headers=dict(auth, **{"Content-Type": media_type}))
    if status != 201:
        sys.exit("manifest put failed: %s %s" % (status, answer[:300]))
    return headers.get("Docker-Content-Digest") or sha256(body)


def main():
    args = sys.argv[1:]
    kind = "schema2"
    if args[:1] == ["--kind"]:
        kind, args = args[1], args[2:]
    if kind not in ("schema2", "oci", "oci-index") or len(args) != 4:
        sys.exit(__doc__)
    registry, repo, tag, message = args
    auth = {"Authorization": "Bearer " + get_token(
        registry, repo, os.environ["LAB_USER"], os.environ["LAB_PASSWORD"])}
    layer, config, manifest = build_image(message, oci=kind != "schema2")
    upload_blob(registry, repo, auth, layer)
    upload_blob(registry, repo, auth, config)
    if kind == "schema2":
        print(put_manifest(registry, repo, tag, auth, manifest, MANIFEST_TYPE))
        return
    if kind == "oci":
        print(put_manifest(registry, repo, tag, auth, manifest, OCI_MANIFEST_TYPE))
        return
    digest = put_manifest(registry, repo, sha256(manifest), auth, manifest, OCI_MANIFEST_TYPE)
    index = json.dumps({
        "schemaVersion": 2,
        "mediaType": OCI_INDEX_TYPE,
        "manifests": [{"mediaType": OCI_MANIFEST_TYPE, "size": len(manifest), "digest": digest,
                       "platform": {"architecture": arch, "os": "linux"}}
                      for arch in ("amd64", "arm64")],
    }, indent=3).encode()
    print(put_manifest(registry, repo, tag, auth, index, OCI_INDEX_TYPE))


if __name__ == "__main__":
    main()
