#!/bin/bash
# A host that drops every packet to 443: SYNs without an answer.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.bash"

run -- --yes --mode network "$LAB_DROPPED_HOST"
expect "[CAPTURE] PACKET-CAPTURE"
expect "│  ┌─ [OK] $LAB_DROPPED_HOST"
expect "SYN packets sent but no SYN-ACK received. Target may be unreachable or firewalled."
expect_re "│      SYN: [1-9][0-9]*, SYN-ACK: 0"
reject "Connection appears normal."
exit $fail
