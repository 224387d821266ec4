#!/usr/bin/env bash
# The main job: builds the tool, brings up the lab (a real registry with its
# token service, in network namespaces on this machine), diagnoses the lab's
# registry with an image reference, prints the report and tears the lab down.
# Run as root on Debian 12. Extra arguments are passed to the tool.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF >/dev/null
cmake --build build/release -j"$(nproc)" --target vantrel
exec bash tests/lab/diagnose.sh "$PWD/build/release/src/vantrel" "$@"
