#!/bin/bash
# The working registry: both address families resolve, the HTTPS probe is
# answered, "/v2/" answers 401 with its bearer challenge, and the address a
# connection uses is one of the DNS answers.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.bash"

run "$LAB_IMAGE"
expect "Resolving DNS for $LAB_REGISTRY_HOST Done!"
expect "Getting actual IP for $LAB_REGISTRY_HOST Done!"
expect "[DNS] DNS-RESOLVER"
expect "├─ [OK] Resolved IPs:"
expect "│  ├─ IPv4 Addresses:"
expect "│  │  • $LAB_REGISTRY_V4"
expect "│  ├─ IPv6 Addresses:"
expect "│  │  • $LAB_REGISTRY_V6"
expect "[CONN] CONNECTIVITY-TEST"
expect_re "^├─ HTTPS Status: \[(OK|WARN)\] [0-9]{3} "
expect "├─ /v2/ Status: [WARN] 401 Unauthorized"
expect_re "^├─ Actual Connected IP: ($LAB_REGISTRY_V4 \(IPv4\)|$LAB_REGISTRY_V6 \(IPv6\))$"
expect "├─ [OK] IP Match: DNS resolution matches actual connection"
expect "├─ WWW-Authenticate: Bearer realm=\"$LAB_TOKEN_REALM\",service=\"$LAB_SERVICE\""
reject "Connection Failed"
reject "DNS MISMATCH"
exit $fail
