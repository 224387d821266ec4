#!/bin/bash
# A working registry whose realm names a token host that refuses
# connections: the step names that host as the failed one, and in mode
# "full" the capture takes the token host first, then the registry.
set -uo pipefail
LAB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=../lab.env
. "$LAB_DIR/lab.env"
[[ -x ${VANTREL_BIN:-} ]] || { echo "VANTREL_BIN does not name the built tool" >&2; exit 77; }
# Run from a scratch directory: a confirmed capture writes its files here.
workdir=$(mktemp -d)
trap 'rm -rf "$workdir"' EXIT
cd "$workdir" || exit 1

# Credentials are given on purpose: with the token host unreachable they must
# be neither asked about nor sent.
out=$("$LAB_DIR/lab.sh" exec "$VANTREL_BIN" --yes --mode full -u "$LAB_USER" -p "$LAB_PASSWORD" \
    "$LAB_DEADAUTH_HOST" </dev/null 2>&1)
status=$?
printf '%s\n' "$out"
[[ $status == 77 ]] && exit 77

fail=0
expect() { grep -qF -- "$1" <<<"$out" || { echo "FAIL: missing line: $1" >&2; fail=1; }; }
reject() { ! grep -qF -- "$1" <<<"$out" || { echo "FAIL: unexpected text: $1" >&2; fail=1; }; }

[[ $status == 0 ]] || { echo "FAIL: exit status $status" >&2; fail=1; }
expect "├─ [ERROR] anonymous token request failed due to network error: "
expect "├─ Realm Domain: $LAB_DEADTOKEN_HOST"
expect "Failed plugins: auth-flow"
reject "Credential Authentication"
reject "├─ Token Request:"
expect "[CAPTURE] PACKET-CAPTURE"
expect "├─ Target Domains: $LAB_DEADTOKEN_HOST, $LAB_DEADAUTH_HOST"
exit $fail
