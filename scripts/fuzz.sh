#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cpp, with ASan and UBSan) and runs
# each one, starting from its seeds in fuzz/corpus/<target>/. The test command
# runs this as its fuzz stage; it can also be run alone, as root on Debian 12
# (it installs what it needs).
#
# By default every run does the same work: libFuzzer's seed is fixed and each
# target runs a fixed number of inputs (about 20 s or less each on an 8-core
# machine), so a tree that passes once passes every time, and a find is a
# find of the change under test. Settings:
#   VANTREL_FUZZ_SEED     libFuzzer's seed (default 1; 0 picks a random one)
#   VANTREL_FUZZ_RUNS     inputs per target (default: the table below)
#   VANTREL_FUZZ_SECONDS  run each target this long instead of a number of
#                         inputs (the work then depends on the machine's speed)
# Open-ended fuzzing: VANTREL_FUZZ_SEED=0 VANTREL_FUZZ_SECONDS=600 bash scripts/fuzz.sh
#
# Nothing is written into the work tree but the build directory: new corpus
# entries go to a temporary directory that is removed, and what a target finds
# (crash-, leak-, timeout-, oom- files) goes to a temporary directory whose
# path, with each find's bytes in base64, is printed. A find makes the stage
# fail once every target has run. Once the fault is mended, keep the find as
# a seed in fuzz/corpus/<target>/, so that it stays tested: a seed that
# still fails turns the stage red.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
seed=${VANTREL_FUZZ_SEED:-1}
seconds=${VANTREL_FUZZ_SECONDS:-}

# Inputs per target: about 20 s each on this 8-core machine while other builds
# ran; a target not listed runs default_runs.
declare -A target_runs=(
  [auth_fuzz]=20000
  [challenge_fuzz]=40000
  [header_fuzz]=150000
  [input_fuzz]=400000
  [packet_fuzz]=250000
)
default_runs=20000

# Alone on a fresh machine it needs clang and the libraries first (a
# no-op when they are there, as when the test command runs it).
bash scripts/install-deps.sh

echo "== fuzz targets (seed $seed, $([[ -n $seconds ]] && echo "${seconds}s each" || echo "a fixed number of inputs each"))"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_FUZZ=ON \
  -DVANTREL_TESTS=OFF >/dev/null
cmake --build build/fuzz -j"$jobs"

# With a fixed seed, a run is the same every time only when the values the
# targets compare are: libFuzzer takes the operands of comparisons into its
# mutations, addresses among them. So address-space randomisation is off for
# the targets (where the system lets a process turn it off), their
# environment is the same on every run (its size moves the stack), and the
# corpus directory is not read again during the run (that happens by the
# clock). The sanitizers' settings of the caller are kept.
run_env=(env -i PATH=/usr/local/bin:/usr/bin:/bin)
for var in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS ASAN_SYMBOLIZER_PATH; do
  if [[ -n ${!var:-} ]]; then run_env+=("$var=${!var}"); fi
done
no_aslr=()
if [[ $seed != 0 ]]; then
  if setarch "$(uname -m)" -R true 2>/dev/null; then
    no_aslr=(setarch "$(uname -m)" -R)
  else
    echo "-- address-space randomisation cannot be turned off here: runs of one seed may differ"
  fi
fi

finds=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-fuzz.XXXXXX")
corpus=
trap 'rm -rf "$corpus"' EXIT
failed=()
for src in fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  if [[ -n $seconds ]]; then
    limit=(-max_total_time="$seconds")
  else
    limit=(-runs="${VANTREL_FUZZ_RUNS:-${target_runs[$name]:-$default_runs}}")
  fi
  # New entries go to the first directory, a temporary one; the seeds are
  # only read.
  corpus=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-fuzz-corpus.XXXXXX")
  seeds=()
  [[ -d fuzz/corpus/$name ]] && seeds=("fuzz/corpus/$name")
  log=$finds/$name.log
  start=$SECONDS
  status=0
  "${run_env[@]}" "${no_aslr[@]}" "build/fuzz/fuzz/$name" -seed="$seed" "${limit[@]}" -reload=0 -timeout=60 \
    -print_final_stats=0 -artifact_prefix="$finds/$name-" "$corpus" "${seeds[@]}" >"$log" 2>&1 || status=$?
  rm -rf "$corpus"
  # The last status line without its speed and memory, which vary by run.
  summary=$(grep -E '^#[0-9]+' "$log" | tail -n 1 | sed -E 's/ +exec\/s: [0-9]+//; s/ +rss: [0-9]+Mb//' || true)
  used=$(grep -m 1 -oE 'Seed: [0-9]+' "$log" || true)
  echo "-- $name: ${summary:-no status line} (${used:-seed unknown}, $((SECONDS - start))s)"
  if [[ $status -ne 0 ]]; then
    failed+=("$name")
    echo "!! $name failed with status $status; the end of its log ($log):"
    tail -n 40 "$log" | sed 's/^/   /'
    for find in "$finds/$name"-*; do
      [[ -f $find ]] || continue
      echo "!! find: $find ($(stat -c %s "$find") bytes), base64:"
      base64 -w 76 "$find" | sed 's/^/   /'
    done
  fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "== fuzz targets failed: ${failed[*]}; logs and finds in $finds"
  exit 1
fi
rm -rf "$finds"
