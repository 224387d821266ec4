#!/bin/bash
# Without CAP_NET_RAW the capture of every host fails with libpcap's open
# error; the step itself still succeeds and no capture file is written.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.bash"
need setpriv

dir=$scratch/caps
mkdir "$dir"

run setpriv --bounding-set=-net_raw,-net_admin --inh-caps=-all -- \
    --yes --mode full --save-pcap "$dir" "$LAB_DEADAUTH_HOST"

expect "├─ [INFO] Captured 2 domain(s) separately:"
expect "│  ┌─ [FAIL] $LAB_DEADTOKEN_HOST"
expect "│  ┌─ [FAIL] $LAB_DEADAUTH_HOST"
n=$(grep -cF "│  └─ Error: capture failed: " <<<"$out")
[[ $n == 2 ]] || { echo "FAIL: $n hosts with 'capture failed: ', want 2" >&2; fail=1; }
reject "(may require root privileges)"
reject "[OK] $LAB_DEADAUTH_HOST"
# The step succeeded: it is not among the failed ones.
expect_re "Failed plugins: auth-flow$"
[[ -z $(ls -A "$dir") ]] || { echo "FAIL: capture files were written" >&2; fail=1; }
exit $fail
