#!/bin/bash
# Mode "full" against a registry whose token host refuses: two targets, the
# token host first (index 0), then the registry (index 1), each in its own
# capture file inside the directory given as save path.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.bash"
need tshark tcpdump

dir=$scratch/caps
mkdir "$dir"

run -- --yes --mode full --save-pcap "$dir" "$LAB_DEADAUTH_HOST"
expect "├─ Target Domains: $LAB_DEADTOKEN_HOST, $LAB_DEADAUTH_HOST"
expect "├─ [INFO] Captured 2 domain(s) separately:"
expect "│  ┌─ [OK] $LAB_DEADTOKEN_HOST"
expect "│  ┌─ [OK] $LAB_DEADAUTH_HOST"
expect "│  ├─ PCAP: $dir/capture_${LAB_DEADTOKEN_HOST}_0.pcap"
expect "│  ├─ PCAP: $dir/capture_${LAB_DEADAUTH_HOST}_1.pcap"
# The dead token host resolves to the refused host.
expect "Connection reset (RST) detected. Server may be rejecting connections."
check_pcap "$dir/capture_${LAB_DEADTOKEN_HOST}_0.pcap" "$LAB_DEADTOKEN_HOST"
check_pcap "$dir/capture_${LAB_DEADAUTH_HOST}_1.pcap" "$LAB_DEADAUTH_HOST"
exit $fail
