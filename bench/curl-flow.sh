#!/bin/bash
# The requests of a healthy diagnosis made with curl, one process per request,
# the way a person would script them: the registry root, the API base, an
# anonymous token from the realm the challenge names, then the manifest with
# that token. Runs in the lab's client namespace (its trust store is the lab CA).
#
#   curl-flow.sh IMAGE            the plain script
#   curl-flow.sh IMAGE --floor    prints the sum of curl's own time_total
#                                 figures (seconds) instead
set -euo pipefail

image=$1
floor=${2:-}
host=${image%%/*}
rest=${image#*/}
repo=${rest%:*}
tag=${rest##*:}
accept="application/vnd.docker.distribution.manifest.v2+json,application/vnd.oci.image.manifest.v1+json"

total=0
add() { total=$(awk -v a="$total" -v b="$1" 'BEGIN { printf "%.6f", a + b }'); }

# request OUTFILE CURL-ARGS...: one curl process; the time goes to $total.
request() {
    local out=$1 t
    shift
    t=$(curl -sS -o "$out" -w '%{time_total}' "$@")
    add "$t"
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

request "$tmp/root" "https://$host/"
t=$(curl -sS -o "$tmp/v2" -D "$tmp/v2.head" -w '%{time_total}' "https://$host/v2/")
add "$t"
challenge=$(grep -i '^www-authenticate:' "$tmp/v2.head" | tr -d '\r')
realm=$(sed -n 's/.*realm="\([^"]*\)".*/\1/p' <<<"$challenge")
service=$(sed -n 's/.*service="\([^"]*\)".*/\1/p' <<<"$challenge")
[[ -n $realm ]] || { echo "curl-flow: no Bearer challenge from https://$host/v2/" >&2; exit 1; }
request "$tmp/token" -G --data-urlencode "service=$service" \
    --data-urlencode "scope=repository:$repo:pull" "$realm"
token=$(sed -n 's/.*"token"[[:space:]]*:[[:space:]]*"\([^"]*\)".*/\1/p' "$tmp/token")
[[ -n $token ]] || { echo "curl-flow: no token from $realm" >&2; exit 1; }
request "$tmp/manifest" -f -H "Authorization: Bearer $token" -H "Accept: $accept" \
    "https://$host/v2/$repo/manifests/$tag"

if [[ $floor == --floor ]]; then
    echo "$total"
fi
