#!/bin/bash
# A forced capture of the healthy registry: the handshakes complete, TLS
# records are seen, and the capture's diagnosis says so.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.bash"

run -- --yes --capture --mode network "$LAB_REGISTRY_HOST"
expect "[CAPTURE] PACKET-CAPTURE"
expect "├─ Target Domains: $LAB_REGISTRY_HOST"
expect "│  ┌─ [OK] $LAB_REGISTRY_HOST"
expect "│      Connection appears normal. TCP handshake completed successfully."
expect_re "│      Attempts: [1-9][0-9]*, Succeeded: [1-9]"
expect_re "│      TLS Packets: [1-9]"
expect_re "│      [0-9:.]+ [0-9a-f.:]+:[0-9]+ -> [0-9a-f.:]+:443 \[ACK,PSH\] TLS ClientHello"
expect_re "\[SYN,ACK\] TCP Handshake: SYN-ACK"
expect "│      Interface: eth0"
exit $fail
