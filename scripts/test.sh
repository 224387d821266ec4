#!/usr/bin/env bash
# Builds the tool and runs every test: the plain build (warnings are errors)
# with the unit and lab tests, the unit tests again under ASan/UBSan and under
# TSan, and each libFuzzer target over a fixed number of inputs from a fixed
# seed (scripts/fuzz.sh). Run as root on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

bash scripts/install-deps.sh

echo "== plain build"
cmake -S . -B build/ci -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_WERROR=ON -DVANTREL_LAB_CASES=ON >/dev/null
cmake --build build/ci -j"$jobs"
echo "== tests (unit and lab)"
# Leftovers of an interrupted lab run would make the lab fixture fail.
if [[ -x tests/lab/lab.sh ]]; then tests/lab/lab.sh down >/dev/null 2>&1 || true; fi
(cd build/ci && ctest --output-on-failure -j"$jobs" --timeout 600)

echo "== sanitizer build (ASan + UBSan), unit tests"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DVANTREL_WERROR=ON -DVANTREL_SANITIZE=ON >/dev/null
cmake --build build/asan -j"$jobs"
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j"$jobs" -L unit --timeout 600)

echo "== sanitizer build (TSan), unit tests"
stage_start=$SECONDS
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DVANTREL_WERROR=ON -DVANTREL_TSAN=ON >/dev/null
cmake --build build/tsan -j"$jobs"
# A report ends the process at once with status 66. Without halt_on_error a
# death-test child that races and then leaves by _Exit(0), or dies on purpose
# with the expected message, passes despite its report. Death tests re-run the
# binary rather than fork a process that has threads (TSan does not support
# threads started in such a child).
(cd build/tsan && TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1" \
  GTEST_DEATH_TEST_STYLE=threadsafe ctest --output-on-failure -j"$jobs" -L unit --timeout 600)
echo "-- TSan stage: $((SECONDS - stage_start))s"

# The fuzz targets, each over a fixed number of inputs from a fixed seed
# (scripts/fuzz.sh says how to fuzz open-ended).
if compgen -G "fuzz/*_fuzz.cpp" >/dev/null; then bash scripts/fuzz.sh; fi
echo "== all tests passed"
