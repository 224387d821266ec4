#!/bin/bash
# A wrong password: the token service answers 401 and the step fails with an
# error that carries that answer. The token service was reachable, so no host
# is named as failed and no capture runs.
set -uo pipefail
LAB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=../lab.env
. "$LAB_DIR/lab.env"
[[ -x ${VANTREL_BIN:-} ]] || { echo "VANTREL_BIN does not name the built tool" >&2; exit 77; }
# Run from a scratch directory: a confirmed capture writes its files here.
workdir=$(mktemp -d)
trap 'rm -rf "$workdir"' EXIT
cd "$workdir" || exit 1

out=$("$LAB_DIR/lab.sh" exec "$VANTREL_BIN" --yes -u "$LAB_USER" -p "$LAB_WRONG_PASSWORD" "$LAB_IMAGE" \
    </dev/null 2>&1)
status=$?
printf '%s\n' "$out"
[[ $status == 77 ]] && exit 77

fail=0
expect() { grep -qF -- "$1" <<<"$out" || { echo "FAIL: missing line: $1" >&2; fail=1; }; }
reject() { ! grep -qF -- "$1" <<<"$out" || { echo "FAIL: unexpected text: $1" >&2; fail=1; }; }

[[ $status == 0 ]] || { echo "FAIL: exit status $status" >&2; fail=1; }
expect "[Auto-confirm] Credential Authentication: Use your provided credentials for authentication test"
expect "├─ [ERROR] token request with credentials failed: token request failed with status 401: "
expect "├─ Token Request: [WARN] 401 Unauthorized"
expect "│  └─ [ERROR] token request with credentials failed: token request failed with status 401: "
# The public image's anonymous token was still checked before the attempt.
expect "│  └─ [WARN] Token is valid and has appropriate permissions"
expect "Failed plugins: auth-flow"
reject "├─ Token Validation:"
# No step named a failed host, so the capture step does not run.
expect "├─ [INFO] Skipped: ShouldRun returned false"
reject "$LAB_WRONG_PASSWORD"
exit $fail
