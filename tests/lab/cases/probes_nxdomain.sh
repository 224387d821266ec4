#!/bin/bash
# A name DNS does not know: the DNS step fails with the resolver's
# "no such host", the run stops early, and the exit status is still 0.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.bash"

run "$LAB_MISSING_HOST/library/hello"
expect "├─ [ERROR] lookup $LAB_MISSING_HOST: no such host"
expect "├─ [ERROR] Error: lookup $LAB_MISSING_HOST: no such host"
expect "├─ [ALERT] DNS resolution failed: Check DNS resolver and domain validity"
expect "[INFO] Early termination:"
reject "[CONN] CONNECTIVITY-TEST"
reject "Getting actual IP for"
exit $fail
