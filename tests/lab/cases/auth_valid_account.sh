#!/bin/bash
# A valid account on the private image: with --yes the credential request is
# confirmed automatically, the anonymous token is refused by the registry and
# the account's token is accepted.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.bash"

run --yes -u "$LAB_USER" -p "$LAB_PASSWORD" "$LAB_PRIVATE_IMAGE"
expect "[Auto-confirm] Credential Authentication: Use your provided credentials for authentication test"
expect "├─ Realm Domain: $LAB_TOKEN_HOST"
expect "├─ Token Request: [OK] 200 OK"
expect "│  ├─ URL: $LAB_TOKEN_REALM?service=$LAB_SERVICE&scope=repository:$LAB_PRIVATE_REPO:pull,push"
expect "│  └─ [OK] Token retrieved"
expect "├─ Anonymous Token Validation:"
expect "│  └─ [OK] Authentication required - registry has proper access control"
expect "├─ Token Validation:"
expect "│  └─ [OK] Token is valid and has appropriate permissions"
expect "[OK] DIAGNOSIS COMPLETE - All checks passed"
# The password never shows up in what the tool prints.
reject "$LAB_PASSWORD"
exit $fail
