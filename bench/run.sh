#!/usr/bin/env bash
# The benchmark: the tool against curl, skopeo and tshark, side by side.
#
#   bash bench/run.sh            (as root, Debian 12)
#
# Installs what it needs, builds the tool and the bench helper in build/bench
# (Release), brings the lab up (or reuses a lab that is already up and leaves
# it up), measures every case BENCH_RUNS times (default 20) and prints the
# minimum and median of each, the ratios and whether each target is met.
# Raw figures stay in build/bench/results/. Not part of CI's pass or fail:
# the exit status is 0 when the measurements ran, whatever they show.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${BENCH_RUNS:-20}
build=$root/build/bench
out=$build/results
lab=$root/tests/lab/lab.sh
PATH="$PATH:/usr/sbin:/sbin"
# shellcheck disable=SC1091 # the lab settings: names, addresses, $LAB_IMAGE
. "$root/tests/lab/lab.env"

log() { printf 'bench: %s\n' "$*" >&2; }

if [[ $(id -u) -ne 0 ]]; then
    log "run as root (the lab needs network namespaces)"
    exit 77
fi

# --- tools ------------------------------------------------------------------
bash scripts/install-deps.sh
need=()
for pair in skopeo:skopeo hyperfine:hyperfine /usr/bin/time:time tshark:tshark; do
    command -v "${pair%%:*}" >/dev/null 2>&1 || need+=("${pair#*:}")
done
if ((${#need[@]})); then
    log "installing ${need[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

# --- build ------------------------------------------------------------------
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF -DVANTREL_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target vantrel vantrel_bench >/dev/null
vantrel=$build/src/vantrel
helper=$build/bench/vantrel_bench
rm -rf "$out"
mkdir -p "$out"

# --- lab --------------------------------------------------------------------
# Only one lab runs per machine. A lab that is up (someone else's, or ours
# from before) is used as it is and left up. While another run holds the lab
# lock (it is bringing a lab up or down), wait for it rather than start an
# `up` that would clear that lab away.
lab_lock_free() { flock -n "$root/tests/lab/lab.env" true; }
ours=0
for ((try = 0; ; try++)); do
    if "$lab" status >/dev/null 2>&1; then
        log "using the lab that is already up"
        break
    fi
    if ! lab_lock_free; then
        ((try < 60)) || { log "the lab stays busy; giving up"; exit 1; }
        log "the lab is busy (another run holds its lock); waiting"
        sleep 5
        continue
    fi
    trap '"$lab" down >/dev/null || log "lab teardown left something behind"' EXIT
    trap 'exit 130' INT TERM HUP
    ours=1
    "$lab" up >"$out/lab-up.log" 2>&1 && break
    if grep -q "holds the lock" "$out/lab-up.log"; then
        # Someone else took the lab between our look and our `up`: theirs.
        trap - EXIT
        ours=0
        ((try < 60)) || { log "the lab stays busy; giving up"; exit 1; }
        log "the lab is busy (another run holds its lock); waiting"
        sleep 5
        continue
    fi
    cat "$out/lab-up.log" >&2
    exit 1
done
lab_exec() { "$lab" exec "$@"; }

# The tool must find the lab healthy before anything is timed.
lab_exec "$vantrel" --yes --mode full "$LAB_IMAGE" >"$out/diagnosis.txt" 2>&1 || true
if ! grep -q "DIAGNOSIS COMPLETE - All checks passed" "$out/diagnosis.txt"; then
    log "the lab's registry does not diagnose healthy; see $out/diagnosis.txt"
    exit 1
fi

# --- 1. the healthy diagnosis -----------------------------------------------
log "healthy diagnosis: vantrel, the curl script and skopeo ($runs runs each)"
lab_exec hyperfine -N --style none --warmup 3 --runs "$runs" --export-json "$out/diagnosis.json" \
    -n vantrel "$vantrel --yes --quiet --mode full $LAB_IMAGE" \
    -n curl-script "bash $root/bench/curl-flow.sh $LAB_IMAGE" \
    -n skopeo "skopeo inspect docker://$LAB_IMAGE" >/dev/null

log "the floor: curl's own time_total of each request, summed ($runs runs)"
for ((i = 0; i < runs; i++)); do
    lab_exec bash "$root/bench/curl-flow.sh" "$LAB_IMAGE" --floor
done >"$out/floor.txt"

# --- 2. start-up ------------------------------------------------------------
log "start-up: vantrel --version and curl --version"
hyperfine -N --style none --warmup 5 --runs "$((runs * 5))" --export-json "$out/startup.json" \
    -n "vantrel --version" "$vantrel --version" \
    -n "curl --version" "curl --version" >/dev/null

# --- 3. memory --------------------------------------------------------------
log "memory: peak resident set of the healthy diagnosis ($runs runs)"
for ((i = 0; i < runs; i++)); do
    lab_exec /usr/bin/time -v "$vantrel" --yes --quiet --mode full "$LAB_IMAGE" 2>&1 >/dev/null |
        sed -n 's/.*Maximum resident set size (kbytes): //p'
done >"$out/rss.txt"

# --- 4. spinners ------------------------------------------------------------
log "spinners: wait after the action"
"$helper" spinner "$((runs * 3))" >"$out/spinner.txt"

# --- 5. the analysis --------------------------------------------------------
log "analysis: 100000 packets through the tool's analysis and through tshark -r"
pcap=$out/bench-100k.pcap
"$helper" write "$pcap" 100000 >/dev/null
"$helper" analyze "$pcap" "$runs" >"$out/analysis.txt"
hyperfine -N --style none --warmup 1 --runs "$(((runs + 3) / 4))" --export-json "$out/tshark.json" \
    -n "tshark -r" "tshark -r $pcap" \
    -n "vantrel_bench analyze (process)" "$helper analyze $pcap 1" >/dev/null
rm -f "$pcap"

# --- the table --------------------------------------------------------------
/usr/bin/python3 "$root/bench/summarize.py" "$out"
((ours)) && log "taking the lab down"
exit 0
