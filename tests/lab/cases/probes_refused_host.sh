#!/bin/bash
# Nothing listens on the host's port 443: the connectivity step fails with
# the refusal and names the host; no "/v2/" request is made.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.bash"

run -m network "$LAB_REFUSED_HOST"
expect "│  │  • $LAB_REFUSED_V4"
expect "├─ HTTPS Status: [ERROR] Connection Failed"
expect "├─ /v2/ Status: [ERROR] Connection Failed"
expect_re "^├─ \[ERROR\] Get \"https://$LAB_REFUSED_HOST\": dial tcp ($LAB_REFUSED_V4|\[$LAB_REFUSED_V6\]):443: connect: connection refused$"
reject "WWW-Authenticate"
exit $fail
