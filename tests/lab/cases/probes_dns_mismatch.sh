#!/bin/bash
# The address a connection uses is not among the DNS answers (the lab's DNS
# changes its answer on every query, as an override between lookups would):
# the step still succeeds, and the report shows the mismatch and the alert.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.bash"

v4="($LAB_MISMATCH_V4_A|$LAB_MISMATCH_V4_B)"
v6="($LAB_MISMATCH_V6_A|$LAB_MISMATCH_V6_B)"
run -m network "$LAB_MISMATCH_HOST"
expect_re "^├─ Actual Connected IP: ($v4 \(IPv4\)|$v6 \(IPv6\))$"
expect_re "^├─ \[WARN\] DNS MISMATCH: DNS resolved IPs: \[$v4 $v6\], but connected to: ($v4 \(IPv4\)|$v6 \(IPv6\))$"
expect "├─ [ALERT] Hosts configuration or DNS override modified DNS resolution"
expect "├─ /v2/ Status: [WARN] 401 Unauthorized"
reject "├─ [OK] IP Match"
exit $fail
