#!/bin/bash
# A host that refuses connections: the connectivity step names it, the
# capture runs on its own and sees the resets.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.bash"

run -- --yes --mode network "$LAB_REFUSED_HOST"
expect "[CAPTURE] PACKET-CAPTURE"
expect "│  ┌─ [OK] $LAB_REFUSED_HOST"
expect "Connection reset (RST) detected. Server may be rejecting connections."
expect_re "│      SYN: [1-9][0-9]*, SYN-ACK: 0, RST: [1-9]"
exit $fail
