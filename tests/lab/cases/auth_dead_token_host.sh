#!/bin/bash
# A working registry whose realm names a token host that refuses
# connections: the step names that host as the failed one, and in mode
# "full" the capture takes the token host first, then the registry.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.bash"

# Credentials are given on purpose: with the token host unreachable they must
# be neither asked about nor sent.
run --yes --mode full -u "$LAB_USER" -p "$LAB_PASSWORD" "$LAB_DEADAUTH_HOST"
expect "├─ [ERROR] anonymous token request failed due to network error: "
expect "├─ Realm Domain: $LAB_DEADTOKEN_HOST"
expect "Failed plugins: auth-flow"
reject "Credential Authentication"
reject "├─ Token Request:"
expect "[CAPTURE] PACKET-CAPTURE"
expect "├─ Target Domains: $LAB_DEADTOKEN_HOST, $LAB_DEADAUTH_HOST"
exit $fail
