#!/bin/bash
# A file name as save path: the host and its index go before the extension.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.bash"
need tshark tcpdump

dir=$scratch/caps
mkdir "$dir"

run -- --yes --capture --mode network --save-pcap "$dir/trace.pcap" "$LAB_REGISTRY_HOST"
file="$dir/trace_${LAB_REGISTRY_HOST}_0.pcap"
expect "│  ├─ PCAP: $file"
[[ ! -e $dir/trace.pcap ]] || { echo "FAIL: the save path itself was written" >&2; fail=1; }
check_pcap "$file" "$LAB_REGISTRY_HOST"
exit $fail
