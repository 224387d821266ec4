#!/bin/bash
# Every packet to the host's port 443 is dropped: the probe gives up at its
# 10 s limit with a time-out, and the step does not wait any longer.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.bash"

run -m network "$LAB_DROPPED_HOST"
expect "├─ HTTPS Status: [ERROR] Connection Failed"
expect_re "^├─ \[ERROR\] Get \"https://$LAB_DROPPED_HOST\": dial tcp ($LAB_DROPPED_V4|\[$LAB_DROPPED_V6\]):443: i/o timeout$"
# The probe's limit is 10 s; lookups and start-up add little.
if ((elapsed < 9 || elapsed > 14)); then
  echo "FAIL: the run took ${elapsed}s, expected about 10s" >&2
  fail=1
fi
exit $fail
