#!/bin/bash
# The public image needs no account: the token service hands out an
# anonymous token, the registry accepts it, and the report warns that the
# repository is open to anyone.
set -uo pipefail
LAB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=../lab.env
. "$LAB_DIR/lab.env"
[[ -x ${VANTREL_BIN:-} ]] || { echo "VANTREL_BIN does not name the built tool" >&2; exit 77; }
# Run from a scratch directory: a confirmed capture writes its files here.
workdir=$(mktemp -d)
trap 'rm -rf "$workdir"' EXIT
cd "$workdir" || exit 1

out=$("$LAB_DIR/lab.sh" exec "$VANTREL_BIN" --yes "$LAB_IMAGE" </dev/null 2>&1)
status=$?
printf '%s\n' "$out"
[[ $status == 77 ]] && exit 77

fail=0
expect() { grep -qF -- "$1" <<<"$out" || { echo "FAIL: missing line: $1" >&2; fail=1; }; }
reject() { ! grep -qF -- "$1" <<<"$out" || { echo "FAIL: unexpected line: $1" >&2; fail=1; }; }

[[ $status == 0 ]] || { echo "FAIL: exit status $status" >&2; fail=1; }
expect "[AUTH] AUTH-FLOW"
expect "├─ Realm Domain: $LAB_TOKEN_HOST"
expect "│  └─ [OK] IP Match"
expect "├─ Token Request: [OK] 200 OK"
expect "│  ├─ URL: $LAB_TOKEN_REALM?service=$LAB_SERVICE&scope=repository:$LAB_PUBLIC_REPO:pull,push"
expect "│  └─ [OK] Token retrieved"
expect "├─ Anonymous Token Validation:"
expect "│  └─ [WARN] Token is valid and has appropriate permissions"
expect "│  └─ [ALERT] Anonymous access allowed - resources are publicly accessible. Security risk detected!"
expect "[OK] DIAGNOSIS COMPLETE - All checks passed"
# Nobody gave credentials: nothing is asked and no credential check runs.
reject "Credential Authentication"
reject "├─ Token Validation:"
exit $fail
