#!/bin/bash
# The private image without credentials: an anonymous token comes back, but
# the registry refuses it, which the report counts as proper access control.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.bash"

run --yes "$LAB_PRIVATE_IMAGE"
expect "├─ Realm Domain: $LAB_TOKEN_HOST"
expect "├─ Token Request: [OK] 200 OK"
expect "├─ Anonymous Token Validation:"
expect "│  └─ [OK] Authentication required - registry has proper access control"
expect "[OK] DIAGNOSIS COMPLETE - All checks passed"
reject "[ALERT] Anonymous access allowed"
reject "├─ Token Validation:"
reject "Credential Authentication"
exit $fail
