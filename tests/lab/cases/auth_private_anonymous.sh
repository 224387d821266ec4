#!/bin/bash
# The private image without credentials: an anonymous token comes back, but
# the registry refuses it, which the report counts as proper access control.
set -uo pipefail
LAB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=../lab.env
. "$LAB_DIR/lab.env"
[[ -x ${VANTREL_BIN:-} ]] || { echo "VANTREL_BIN does not name the built tool" >&2; exit 77; }
# Run from a scratch directory: a confirmed capture writes its files here.
workdir=$(mktemp -d)
trap 'rm -rf "$workdir"' EXIT
cd "$workdir" || exit 1

out=$("$LAB_DIR/lab.sh" exec "$VANTREL_BIN" --yes "$LAB_PRIVATE_IMAGE" </dev/null 2>&1)
status=$?
printf '%s\n' "$out"
[[ $status == 77 ]] && exit 77

fail=0
expect() { grep -qF -- "$1" <<<"$out" || { echo "FAIL: missing line: $1" >&2; fail=1; }; }
reject() { ! grep -qF -- "$1" <<<"$out" || { echo "FAIL: unexpected text: $1" >&2; fail=1; }; }

[[ $status == 0 ]] || { echo "FAIL: exit status $status" >&2; fail=1; }
expect "├─ Realm Domain: $LAB_TOKEN_HOST"
expect "├─ Token Request: [OK] 200 OK"
expect "├─ Anonymous Token Validation:"
expect "│  └─ [OK] Authentication required - registry has proper access control"
expect "[OK] DIAGNOSIS COMPLETE - All checks passed"
reject "[ALERT] Anonymous access allowed"
reject "├─ Token Validation:"
reject "Credential Authentication"
exit $fail
