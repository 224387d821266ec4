#!/bin/bash
# Certificates that fail verification: each error names the real reason.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.bash"

check_host() {
  local host=$1 reason=$2
  run -m network "$host"
  expect "├─ HTTPS Status: [ERROR] Connection Failed"
  expect "├─ [ERROR] Get \"https://$host\": tls: failed to verify certificate: $reason"
  reject "├─ /v2/ Status: [WARN]"
}

check_host "$LAB_WRONGNAME_HOST" "certificate is not valid for $LAB_WRONGNAME_HOST"
check_host "$LAB_UNTRUSTED_HOST" "certificate signed by unknown authority"
check_host "$LAB_EXPIRED_HOST" "certificate has expired"
exit $fail
