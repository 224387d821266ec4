#!/bin/bash
# A wrong password: the token service answers 401 and the step fails with an
# error that carries that answer. The token service was reachable, so no host
# is named as failed and no capture runs.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.bash"

run --yes -u "$LAB_USER" -p "$LAB_WRONG_PASSWORD" "$LAB_IMAGE"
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
