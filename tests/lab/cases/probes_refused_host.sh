#!/bin/bash
# Nothing listens on the host's port 443: the connectivity step fails with
# the refusal of each of the host's addresses; no "/v2/" request is made.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.bash"

run -m network "$LAB_REFUSED_HOST"
expect "│  │  • $LAB_REFUSED_V4"
expect "├─ HTTPS Status: [ERROR] Connection Failed"
expect "├─ /v2/ Status: [ERROR] Connection Failed"
# Both addresses refuse: one is named first, the other after it, each with
# its own error.
v4="$LAB_REFUSED_V4:443" v6="\[$LAB_REFUSED_V6\]:443" refused="connect: connection refused"
expect_re "^├─ \[ERROR\] Get \"https://$LAB_REFUSED_HOST\": dial tcp ($v4: $refused \(also tried $v6: $refused\)|$v6: $refused \(also tried $v4: $refused\))$"
reject "WWW-Authenticate"
exit $fail
