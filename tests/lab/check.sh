#!/bin/bash
# Self-check of a running lab, seen from the client namespace with curl.
#
#   check.sh registry   the working registry and its token flow
#   check.sh broken     every broken host fails the way it is meant to
#   check.sh names      DNS, NXDOMAIN, the stale hosts entry, the mismatch name
#   check.sh faults     the token service's fault switch
#
# Exit 0 when all checks pass, 1 otherwise, 77 when the lab cannot run here.
set -uo pipefail

LAB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PATH="$PATH:/usr/sbin:/sbin"  # ip, nft, ss, dnsmasq live here
# shellcheck source=lab.env
. "$LAB_DIR/lab.env"
LAB="$LAB_DIR/lab.sh"

if ! missing=$("$LAB" missing); then
    echo "skipping: the lab cannot run here; missing: ${missing//$'\n'/, }"
    exit 77
fi
if ! "$LAB" status >/dev/null; then
    echo "FAIL: the lab is not up"
    "$LAB" status
    exit 1
fi

FAILS=0
PASSES=0
pass() { PASSES=$((PASSES + 1)); echo "ok   - $*"; }
fail() { FAILS=$((FAILS + 1)); echo "FAIL - $*"; }
# verdict DESCRIPTION-IF-TRUE DESCRIPTION-IF-FALSE CMD...: pass or fail on CMD.
verdict() {
    local yes=$1 no=$2
    shift 2
    if "$@"; then pass "$yes"; else fail "$no"; fi
}
# expect DESCRIPTION EXPECTED ACTUAL
expect() {
    if [[ $3 == "$2" ]]; then pass "$1"; else fail "$1: expected '$2', got '$3'"; fi
}
# expect_match DESCRIPTION REGEX ACTUAL
expect_match() {
    if [[ $3 =~ $2 ]]; then pass "$1"; else fail "$1: '$3' does not match /$2/"; fi
}

client() { "$LAB" exec "$@"; }
py() { "$LAB_PYTHON" "$@"; }

# curl in the client namespace; prints "<exit> <http code>" and keeps the
# body, headers and error text in $TMP.
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
ccurl() {
    local rc code
    code=$(client curl -sS -o "$TMP/body" -D "$TMP/headers" -w '%{http_code}' "$@" 2>"$TMP/err")
    rc=$?
    echo "$rc $code"
}
header() { grep -i "^$1:" "$TMP/headers" | tail -n 1 | cut -d: -f2- | tr -d '\r' | sed 's/^ *//'; }
json_field() { py -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d.get(sys.argv[2], ""))' "$TMP/body" "$1" 2>/dev/null; }

# JWT part N (0 header, 1 claims) of a token, as compact JSON.
jwt_part() {
    py - "$1" "$2" <<'EOF'
import base64, json, sys
part = sys.argv[1].split(".")[int(sys.argv[2])]
data = json.loads(base64.urlsafe_b64decode(part + "=" * (-len(part) % 4)))
print(json.dumps(data, sort_keys=True, separators=(",", ":")))
EOF
}

TOKEN_URL="$LAB_TOKEN_REALM?service=$LAB_SERVICE"

check_registry() {
    local r token digest
    # The base endpoint demands a bearer token and says where to get one.
    r=$(ccurl "$LAB_REGISTRY_URL/v2/")
    expect "/v2/ answers 401" "0 401" "$r"
    expect "/v2/ challenge" "Bearer realm=\"$LAB_TOKEN_REALM\",service=\"$LAB_SERVICE\"" "$(header WWW-Authenticate)"
    expect "/v2/ over IPv4" "0 401" "$(ccurl -4 "$LAB_REGISTRY_URL/v2/")"
    expect "/v2/ over IPv6" "0 401" "$(ccurl -6 "$LAB_REGISTRY_URL/v2/")"

    # Anonymous token for the public repository, then the manifest with it.
    r=$(ccurl "$TOKEN_URL&scope=repository:$LAB_PUBLIC_REPO:pull")
    expect "anonymous token request" "0 200" "$r"
    token=$(json_field token)
    expect "JWT header: ES256 with the signing key's kid" \
        "{\"alg\":\"ES256\",\"kid\":\"$(cat "$LAB_STATE_DIR/pki/token-signing.kid")\",\"typ\":\"JWT\"}" \
        "$(jwt_part "$token" 0)"
    expect_match "JWT claims: pull on the public repository, aud a single string" \
        "\"access\":\[\{\"actions\":\[\"pull\"\],\"name\":\"$LAB_PUBLIC_REPO\",\"type\":\"repository\"\}\],\"aud\":\"$LAB_SERVICE\"" \
        "$(jwt_part "$token" 1)"

    digest=$(cat "$LAB_STATE_DIR/public.digest")
    r=$(ccurl -H "Authorization: Bearer $token" -H "Accept: $LAB_MANIFEST_TYPE" \
        "$LAB_REGISTRY_URL/v2/$LAB_PUBLIC_REPO/manifests/$LAB_TAG")
    expect "manifest with the anonymous token" "0 200" "$r"
    expect "manifest media type" "$LAB_MANIFEST_TYPE" "$(header Content-Type)"
    expect "manifest digest is the pushed one" "$digest" "$(header Docker-Content-Digest)"
    expect "manifest body hashes to its digest" "$digest" "sha256:$(sha256sum "$TMP/body" | cut -d' ' -f1)"
    # Every blob the manifest names can be fetched and hashes to its digest.
    local blobs blob ok=1
    blobs=$(py -c 'import json,sys; m=json.load(open(sys.argv[1])); print(" ".join([m["config"]["digest"]]+[l["digest"] for l in m["layers"]]))' "$TMP/body")
    for blob in $blobs; do
        r=$(client curl -sS -L -H "Authorization: Bearer $token" "$LAB_REGISTRY_URL/v2/$LAB_PUBLIC_REPO/blobs/$blob" | sha256sum | cut -d' ' -f1)
        [[ "sha256:$r" == "$blob" ]] || { ok=0; fail "blob $blob fetched with the anonymous token"; }
    done
    [[ $ok == 1 ]] && pass "config and layer blobs fetched and verified"

    # The OCI manifest and index: served to a request that accepts their
    # kind, 404 to one that accepts only the schema 2 manifest.
    local tag type
    for tag in "$LAB_OCI_TAG:$LAB_OCI_MANIFEST_TYPE:oci" "$LAB_OCI_INDEX_TAG:$LAB_OCI_INDEX_TYPE:oci-index"; do
        IFS=: read -r tag type digest <<<"$tag"
        digest=$(cat "$LAB_STATE_DIR/$digest.digest")
        r=$(ccurl -H "Authorization: Bearer $token" -H "Accept: $type" \
            "$LAB_REGISTRY_URL/v2/$LAB_PUBLIC_REPO/manifests/$tag")
        expect "$tag: served when its kind is accepted" "0 200" "$r"
        expect "$tag: media type" "$type" "$(header Content-Type)"
        expect "$tag: digest is the pushed one" "$digest" "$(header Docker-Content-Digest)"
        r=$(ccurl -H "Authorization: Bearer $token" -H "Accept: $LAB_MANIFEST_TYPE" \
            "$LAB_REGISTRY_URL/v2/$LAB_PUBLIC_REPO/manifests/$tag")
        expect "$tag: 404 when only schema 2 is accepted" "0 404" "$r"
    done

    # A wrong password is refused by the token service.
    r=$(ccurl -u "$LAB_USER:$LAB_WRONG_PASSWORD" "$TOKEN_URL&scope=repository:$LAB_PUBLIC_REPO:pull")
    expect "wrong password gets 401" "0 401" "$r"
    r=$(ccurl -u "nobody:$LAB_PASSWORD" "$TOKEN_URL&scope=repository:$LAB_PUBLIC_REPO:pull")
    expect "unknown account gets 401" "0 401" "$r"

    # The private repository: an anonymous token grants nothing there.
    r=$(ccurl "$TOKEN_URL&scope=repository:$LAB_PRIVATE_REPO:pull")
    token=$(json_field token)
    expect "anonymous token for the private repository has no access" "[]" \
        "$(jwt_part "$token" 1 | py -c 'import json,sys; print(json.dumps(json.load(sys.stdin)["access"]))')"
    r=$(ccurl -H "Authorization: Bearer $token" -H "Accept: $LAB_MANIFEST_TYPE" \
        "$LAB_REGISTRY_URL/v2/$LAB_PRIVATE_REPO/manifests/$LAB_TAG")
    expect "private manifest refused anonymously" "0 401" "$r"
    expect_match "refusal names insufficient scope" 'error="insufficient_scope"' "$(header WWW-Authenticate)"
    r=$(ccurl -u "$LAB_USER:$LAB_PASSWORD" "$TOKEN_URL&scope=repository:$LAB_PRIVATE_REPO:pull")
    expect "token with the account's credentials" "0 200" "$r"
    token=$(json_field token)
    r=$(ccurl -H "Authorization: Bearer $token" -H "Accept: $LAB_MANIFEST_TYPE" \
        "$LAB_REGISTRY_URL/v2/$LAB_PRIVATE_REPO/manifests/$LAB_TAG")
    expect "private manifest with credentials" "0 200" "$r"
    expect "private manifest digest" "$(cat "$LAB_STATE_DIR/private.digest")" "$(header Docker-Content-Digest)"
    # The same flow by OAuth2 password grant.
    r=$(ccurl --data-urlencode grant_type=password --data-urlencode "username=$LAB_USER" \
        --data-urlencode "password=$LAB_PASSWORD" --data-urlencode "service=$LAB_SERVICE" \
        --data-urlencode "scope=repository:$LAB_PRIVATE_REPO:pull" "$LAB_TOKEN_REALM")
    expect "password grant" "0 200" "$r"
}

check_broken() {
    local r start elapsed fam
    for fam in -4 -6; do
        r=$(ccurl "$fam" --connect-timeout 5 "https://$LAB_REFUSED_HOST/v2/")
        expect "refused host ($fam): connection refused" "7 000" "$r"
    done

    start=$(date +%s%N)
    r=$(ccurl --connect-timeout 2 "https://$LAB_DROPPED_HOST/v2/")
    elapsed=$((($(date +%s%N) - start) / 1000000))
    expect "dropped host: connection times out" "28 000" "$r"
    verdict "dropped host: waited the full time-out (${elapsed} ms)" \
        "dropped host answered after ${elapsed} ms" test "$elapsed" -ge 1900

    r=$(ccurl "https://$LAB_WRONGNAME_HOST/v2/")
    expect "wrong-name host: verification fails" "60 000" "$r"
    expect_match "wrong-name host: the name is the problem" "subject name|does not match" "$(cat "$TMP/err")"
    expect "wrong-name host: a registry behind it (-k)" "0 401" "$(ccurl -k "https://$LAB_WRONGNAME_HOST/v2/")"

    r=$(ccurl "https://$LAB_UNTRUSTED_HOST/v2/")
    expect "untrusted host: verification fails" "60 000" "$r"
    expect_match "untrusted host: the issuer is the problem" "local issuer" "$(cat "$TMP/err")"
    cp "$LAB_ROGUE_CA" "$TMP/rogue.pem"
    expect "untrusted host: fine with its own CA" "0 401" \
        "$(ccurl --cacert "$TMP/rogue.pem" "https://$LAB_UNTRUSTED_HOST/v2/")"

    r=$(ccurl "https://$LAB_EXPIRED_HOST/v2/")
    expect "expired host: verification fails" "60 000" "$r"
    expect_match "expired host: the date is the problem" "expired" "$(cat "$TMP/err")"

    r=$(ccurl "https://$LAB_DEADAUTH_HOST/v2/")
    expect "dead-auth registry answers 401" "0 401" "$r"
    expect "dead-auth registry's realm" "Bearer realm=\"$LAB_DEADAUTH_REALM\",service=\"$LAB_DEADAUTH_HOST\"" \
        "$(header WWW-Authenticate)"
    expect "dead-auth realm: connection refused" "7 000" "$(ccurl --connect-timeout 5 "$LAB_DEADAUTH_REALM")"

    expect "missing name: does not resolve" "6 000" "$(ccurl "https://$LAB_MISSING_HOST/v2/")"

    # HTTP Basic: a challenge without a token service, the account by Basic.
    local basic="https://$LAB_BASICAUTH_HOST"
    expect "basic-auth registry answers 401" "0 401" "$(ccurl "$basic/v2/")"
    expect "basic-auth registry's challenge" "Basic realm=\"$LAB_BASICAUTH_REALM\"" "$(header WWW-Authenticate)"
    expect "basic-auth registry with the account" "0 200" "$(ccurl -u "$LAB_USER:$LAB_PASSWORD" "$basic/v2/")"
    expect "basic-auth registry serves the public image to the account" "0 200" \
        "$(ccurl -u "$LAB_USER:$LAB_PASSWORD" -H "Accept: $LAB_MANIFEST_TYPE" \
            "$basic/v2/$LAB_PUBLIC_REPO/manifests/$LAB_TAG")"
    expect "basic-auth registry: the pushed digest" "$(cat "$LAB_STATE_DIR/public.digest")" \
        "$(header Docker-Content-Digest)"
    expect "basic-auth registry: wrong password gets 401" "0 401" \
        "$(ccurl -u "$LAB_USER:$LAB_WRONG_PASSWORD" "$basic/v2/")"

    # No authentication: /v2/ and the manifest answer without a challenge.
    local open="https://$LAB_OPEN_HOST"
    expect "open registry: /v2/ answers 200" "0 200" "$(ccurl "$open/v2/")"
    expect "open registry: no challenge" "" "$(header WWW-Authenticate)"
    expect "open registry serves the public image to anyone" "0 200" \
        "$(ccurl -H "Accept: $LAB_MANIFEST_TYPE" "$open/v2/$LAB_PUBLIC_REPO/manifests/$LAB_TAG")"
    expect "open registry: the pushed digest" "$(cat "$LAB_STATE_DIR/public.digest")" \
        "$(header Docker-Content-Digest)"
}

check_names() {
    local out
    dq() { client "$LAB_PYTHON" "$LAB_DIR/dnsquery.py" "$@" | tr '\n' ' ' | sed 's/ $//'; }
    expect "DNS A (IPv4 server)" "rcode=NOERROR $LAB_REGISTRY_V4" "$(dq "$LAB_DNS_V4" "$LAB_REGISTRY_HOST" A)"
    expect "DNS AAAA (IPv6 server)" "rcode=NOERROR $LAB_REGISTRY_V6" "$(dq "$LAB_DNS_V6" "$LAB_REGISTRY_HOST" AAAA)"
    expect "missing name is NXDOMAIN" "rcode=NXDOMAIN" "$(dq "$LAB_DNS_V4" "$LAB_MISSING_HOST" A)"
    expect "names outside the lab are NXDOMAIN" "rcode=NXDOMAIN" "$(dq "$LAB_DNS_V4" example.com A)"
    expect "getaddrinfo: missing name" "2" "$(client getent ahosts "$LAB_MISSING_HOST" >/dev/null; echo $?)"
    local ns routes=""
    for ns in $LAB_NAMESPACES; do
        routes+=$(ip -n "$ns" route show default; ip -n "$ns" -6 route show default)
    done
    expect "no default route in any lab namespace" "" "$routes"

    # The stale hosts entry: IPv4 from the hosts overlay, IPv6 from DNS.
    expect "stale name: DNS says" "rcode=NOERROR $LAB_STALE_DNS_V4" "$(dq "$LAB_DNS_V4" "$LAB_STALE_HOST" A)"
    out=$(client "$LAB_PYTHON" "$LAB_DIR/resolve.py" "$LAB_STALE_HOST" | tr '\n' '|')
    expect "stale name: getaddrinfo per family and first" \
        "inet $LAB_STALE_HOSTS_V4|inet6 $LAB_STALE_DNS_V6|first $LAB_STALE_HOSTS_V4|among|" "$out"
    expect "stale name: connection refused" "7 000" "$(ccurl "https://$LAB_STALE_HOST/v2/")"

    # The mismatch name: the address used is not among the per-family answers.
    local i
    for i in 1 2 3; do
        out=$(client "$LAB_PYTHON" "$LAB_DIR/resolve.py" "$LAB_MISMATCH_HOST" | tail -n 1)
        expect "mismatch name, run $i: first address not among the per-family answers" "not-among" "$out"
    done
    expect "mismatch name: the registry answers either way" "0 401" "$(ccurl "https://$LAB_MISMATCH_HOST/v2/")"
}

check_faults() {
    local r start elapsed url="$TOKEN_URL&scope=repository:$LAB_PUBLIC_REPO:pull"
    trap '"$LAB" fault none; rm -rf "$TMP"' EXIT

    "$LAB" fault 500
    expect "fault 500" "0 500" "$(ccurl "$url")"

    "$LAB" fault 503
    expect "fault 503" "0 503" "$(ccurl "$url")"

    "$LAB" fault badjson
    expect "fault badjson: 200" "0 200" "$(ccurl "$url")"
    if py -c 'import json,sys; json.load(open(sys.argv[1]))' "$TMP/body" 2>/dev/null; then
        fail "fault badjson: body parsed as JSON"
    else
        pass "fault badjson: body is not JSON"
    fi

    "$LAB" fault notoken
    expect "fault notoken: 200" "0 200" "$(ccurl "$url")"
    expect "fault notoken: JSON without token members" "True False False" \
        "$(py -c 'import json,sys; d=json.load(open(sys.argv[1])); print("expires_in" in d, "token" in d, "access_token" in d)' "$TMP/body")"

    # Tokens the registry rejects: each is issued, the manifest request with it
    # gets 401 invalid_token, and the registry's log names the intended reason.
    local fault reason token before manifest="$LAB_REGISTRY_URL/v2/$LAB_PUBLIC_REPO/manifests/$LAB_TAG"
    local reglog="$LAB_STATE_DIR/logs/registry-main.log"
    for fault in badkey expired wrongservice wrongissuer; do
        case $fault in
            badkey) reason="token signed by untrusted key with ID: \\\"$(cat "$LAB_STATE_DIR/pki/untrusted-signing.kid")\\\"" ;;
            expired) reason="token not to be used after" ;;
            wrongservice) reason="token intended for another audience" ;;
            wrongissuer) reason="token from untrusted issuer" ;;
        esac
        "$LAB" fault "$fault"
        expect "fault $fault: token issued" "0 200" "$(ccurl "$url")"
        token=$(json_field token)
        before=$(grep -cF -- "$reason" "$reglog")
        expect "fault $fault: manifest refused" "0 401" \
            "$(ccurl -H "Authorization: Bearer $token" -H "Accept: $LAB_MANIFEST_TYPE" "$manifest")"
        expect_match "fault $fault: invalid_token" 'error="invalid_token"' "$(header WWW-Authenticate)"
        verdict "fault $fault: registry logs '$reason'" "fault $fault: registry log lacks '$reason'" \
            test "$(grep -cF -- "$reason" "$reglog")" -gt "$before"
    done

    "$LAB" fault slow
    start=$(date +%s%N)
    expect "fault slow: a 2 s client gives up" "28 000" "$(ccurl --max-time 2 "$url")"
    elapsed=$((($(date +%s%N) - start) / 1000000))
    verdict "fault slow: no answer within ${elapsed} ms" "fault slow answered after ${elapsed} ms" \
        test "$elapsed" -ge 1900

    "$LAB" fault slow 1
    start=$(date +%s%N)
    expect "fault slow 1: answers after the stall" "0 200" "$(ccurl --max-time 5 "$url")"
    elapsed=$((($(date +%s%N) - start) / 1000000))
    verdict "fault slow 1: stalled ${elapsed} ms" "fault slow 1 answered after ${elapsed} ms" \
        test "$elapsed" -ge 900

    "$LAB" fault none
    expect "fault none: tokens again" "0 200" "$(ccurl --max-time 5 "$url")"
    verdict "fault none: token present" "fault none: no token" test -n "$(json_field token)"
}

case ${1:-} in
    registry) check_registry ;;
    broken) check_broken ;;
    names) check_names ;;
    faults) check_faults ;;
    *) echo "usage: check.sh registry|broken|names|faults" >&2; exit 2 ;;
esac

echo "${1}: $PASSES passed, $FAILS failed"
[[ $FAILS == 0 ]]
