#!/bin/bash
# The public image needs no account: the token service hands out an
# anonymous token, the registry accepts it, and the report warns that the
# repository is open to anyone.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.bash"

run --yes "$LAB_IMAGE"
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
