#!/bin/bash
# Diagnoses the lab's registry with a given build of the tool.
#
#   diagnose.sh VANTREL_BINARY [ARG...]
#   diagnose.sh VANTREL_BINARY --        (no arguments at all: the tool's default)
#
# Brings the lab up, runs the binary in the client namespace and prints its
# report, then tears the lab down again (on every way out). Without ARGs the
# binary gets the lab's public image reference ($LAB_IMAGE). When the lab is
# already up (lab.sh up), it is used as it is, fault switch included, and
# left up afterwards.
#
# The exit status is the tool's; 77 when the lab cannot run here.
set -uo pipefail

LAB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PATH="$PATH:/usr/sbin:/sbin"  # ip, nft, ss, dnsmasq live here
# shellcheck source=lab.env
. "$LAB_DIR/lab.env"
LAB="$LAB_DIR/lab.sh"

if [[ $# -lt 1 ]]; then
    echo "usage: diagnose.sh VANTREL_BINARY [ARG...]" >&2
    exit 2
fi
binary=$1
shift
if [[ ! -x $binary ]]; then
    echo "diagnose: $binary is not an executable (build the tool first)" >&2
    exit 2
fi
binary=$(cd "$(dirname "$binary")" && pwd)/$(basename "$binary")
if [[ $# -eq 0 ]]; then
    set -- "$LAB_IMAGE"
elif [[ $1 == -- ]]; then
    shift
fi

if "$LAB" status >/dev/null 2>&1; then
    echo "diagnose: using the lab that is already up" >&2
else
    trap '"$LAB" down >/dev/null || echo "diagnose: teardown left something behind" >&2' EXIT
    trap 'exit 130' INT TERM
    "$LAB" up || exit $?
fi

echo "diagnose: $(basename "$binary") $* (in namespace $LAB_NS_CLIENT)" >&2
"$LAB" exec "$binary" "$@"
