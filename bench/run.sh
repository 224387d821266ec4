#!/usr/bin/env bash
# The benchmark: the tool against curl, skopeo and tshark, side by side.
#
#   bash bench/run.sh   (as root, Debian 12)
#
# Installs what it needs, builds the tool and the bench helper in build/bench
# (Release), brings the lab up (or reuses a lab that is already up and leaves
# it up), measures every case BENCH_RUNS times (default 20, in BENCH_ROUNDS
# rounds, default 5; BENCH_BASELINE times an older build beside) and prints the
# minimum and median of each, the ratios and whether each target is met.
# Raw figures stay in build/bench/results/. Not part of CI's pass or fail:
# the exit status is 0 when the measurements ran, whatever they show.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${BENCH_RUNS:-20}
rounds=${BENCH_ROUNDS:-5}
per_round=$(((runs + rounds - 1) / rounds))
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
cmake --build "$build" -j4 --target vantrel vantrel_bench >/dev/null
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

# --- the curl floors --------------------------------------------------------
# One curl process making the requests of a healthy diagnosis with connection
# reuse: the registry root, /v2/, an anonymous token from the realm the
# challenge names, and (--next) the manifest with that token. A token cannot
# pass from one transfer to the next inside one process, so it is fetched
# beforehand, untimed, and read from a header file. The second floor is the
# same process with the root request on a connection of its own, as the
# tool's HTTPS check has.
host=${LAB_IMAGE%%/*}
rest=${LAB_IMAGE#*/}
repo=${rest%:*}
tag=${rest##*:}
accept="application/vnd.docker.distribution.manifest.v2+json,application/vnd.oci.image.manifest.v1+json"
challenge=$(lab_exec curl -sS -o /dev/null -D - "https://$host/v2/" | tr -d '\r' | grep -i '^www-authenticate:')
realm=$(sed -n 's/.*realm="\([^"]*\)".*/\1/p' <<<"$challenge")
service=$(sed -n 's/.*service="\([^"]*\)".*/\1/p' <<<"$challenge")
[[ -n $realm ]] || { log "no Bearer challenge from https://$host/v2/"; exit 1; }
auth=$out/auth.header
# A fresh token (the lab's live five minutes) before each timed block.
new_token() {
    local token
    token=$(lab_exec curl -sS -G --data-urlencode "service=$service" \
        --data-urlencode "scope=repository:$repo:pull" "$realm" |
        sed -n 's/.*"token"[[:space:]]*:[[:space:]]*"\([^"]*\)".*/\1/p')
    [[ -n $token ]] || { log "no token from $realm"; exit 1; }
    printf 'Authorization: Bearer %s\n' "$token" >"$auth"
}
# one_curl [--close] [-w FORMAT]: the command line of the one process. With
# --close it is the floor with the tool's network work: the root request ends
# its connection (HTTP/1.1 with `Connection: close`; over HTTP/2 curl drops
# that header and reuses the connection), and /v2/ opens a connection of its
# own with a full handshake (`--no-sessionid`: curl would otherwise resume
# the root's TLS session and skip the certificate check the tool makes).
one_curl() {
    local root_opts="" v2_opts=""
    if [[ ${1:-} == --close ]]; then
        root_opts=" --http1.1 -H 'Connection: close'"
        v2_opts=" --no-sessionid"
        shift
    fi
    local w=("$@")
    printf '%s' "curl -sS -o /dev/null${root_opts} ${w[*]} https://$host/"
    printf '%s' " --next -sS -o /dev/null${v2_opts} ${w[*]} https://$host/v2/"
    printf '%s' " --next -sS -f -o /dev/null ${w[*]} -G --data-urlencode service=$service"
    printf '%s' " --data-urlencode scope=repository:$repo:pull $realm"
    printf '%s' " --next -sS -f -o /dev/null ${w[*]} -H @$auth -H 'Accept: $accept'"
    printf '%s' " https://$host/v2/$repo/manifests/$tag"
}

# The tool as it was before a change, timed beside it when given.
baseline=${BENCH_BASELINE:-}
[[ -z $baseline || -x $baseline ]] || { log "BENCH_BASELINE is not an executable: $baseline"; exit 1; }

# healthy STORE: the diagnosis, both curl floors and skopeo, all under
# one `ip netns exec` (entering the namespace costs more than a diagnosis
# on a loaded machine), then curl's own time_total figures and the peak RSS.
healthy() {
    local store=$1 cmds
    log "healthy diagnosis, $store store: vantrel, the curl floors, skopeo ($runs runs each)"
    new_token
    lab_exec "$vantrel" --yes --quiet --mode full "$LAB_IMAGE" >/dev/null 2>&1 || true
    cmds=(-n vantrel "$vantrel --yes --quiet --mode full $LAB_IMAGE")
    [[ -n $baseline ]] && cmds+=(-n vantrel-before "$baseline --yes --quiet --mode full $LAB_IMAGE")
    cmds+=(-n curl-one-process "$(one_curl)" -n curl-close "$(one_curl --close)")
    cmds+=(-n skopeo "skopeo inspect docker://$LAB_IMAGE")
    [[ $store == lab ]] && cmds+=(-n curl-script "bash $root/bench/curl-flow.sh $LAB_IMAGE")
    # In rounds, so that a change of the machine's load falls on every
    # command alike rather than on whichever hyperfine happened to time then.
    for ((r = 0; r < rounds; r++)); do
        lab_exec hyperfine -N --style none --warmup 2 --runs "$per_round" \
            --export-json "$out/healthy-$store-$r.json" "${cmds[@]}" >/dev/null
    done
    # curl's own time_total of its four transfers, summed: the network's share.
    new_token
    lab_exec bash -c "for ((i = 0; i < $runs; i++)); do $(one_curl -w "'%{time_total}\n'") |
        awk '{ s += \$1 } END { printf \"%.6f\\n\", s }'; done" >"$out/transfers-$store.txt"
    log "peak RSS, $store store ($runs runs)"
    lab_exec bash -c "for ((i = 0; i < $runs; i++)); do /usr/bin/time -f %M $vantrel --yes --quiet \
        --mode full $LAB_IMAGE 2>&1 >/dev/null | tail -n 1; done" >"$out/rss-$store.txt"
    if [[ -n $baseline ]]; then
        lab_exec bash -c "for ((i = 0; i < $runs; i++)); do /usr/bin/time -f %M $baseline --yes --quiet \
            --mode full $LAB_IMAGE 2>&1 >/dev/null | tail -n 1; done" >"$out/rss-before-$store.txt"
    fi
}

# --- 1. the healthy diagnosis, the lab's store ------------------------------
healthy lab

# --- 2. the healthy diagnosis, a system-sized store -------------------------
# The client's /etc/ssl comes from the lab's overlay (/etc/netns/...). For
# this case it holds what a Debian machine holds: this machine's bundle and
# hashed directory, plus the lab CA. The machine's own /etc/ssl is only read.
# The lab's store is put back on every way out.
overlay=/etc/netns/$LAB_NS_CLIENT/ssl
saved=$out/lab-ssl
restore_store() {
    if [[ -d $saved ]]; then
        rm -rf "$overlay" && cp -a "$saved" "$overlay" && rm -rf "$saved"
    fi
}
on_exit() {
    rm -f "$auth"
    restore_store
    ((ours)) && { "$lab" down >/dev/null || log "lab teardown left something behind"; }
    return 0
}
trap on_exit EXIT
[[ -f $overlay/certs/vantrel-lab-ca.pem ]] || { log "no lab CA in $overlay"; exit 1; }
cp -a "$overlay" "$saved"
rm -rf "$overlay/certs"
mkdir "$overlay/certs"
cp -a /etc/ssl/certs/. "$overlay/certs/"
cp "$saved/certs/vantrel-lab-ca.pem" "$overlay/certs/"
cat /etc/ssl/certs/ca-certificates.crt "$saved/certs/vantrel-lab-ca.pem" >"$overlay/certs/ca-certificates.crt.new"
mv -f "$overlay/certs/ca-certificates.crt.new" "$overlay/certs/ca-certificates.crt"
openssl rehash "$overlay/certs" >/dev/null 2>&1
log "system-sized store: $(grep -c 'BEGIN CERTIFICATE' "$overlay/certs/ca-certificates.crt") certificates in the bundle"
healthy system
restore_store
rm -f "$auth"  # the token is not kept

# --- 3. start-up ------------------------------------------------------------
log "start-up: vantrel --version and curl --version"
cmds=(-n "vantrel --version" "$vantrel --version")
[[ -n $baseline ]] && cmds+=(-n "vantrel-before --version" "$baseline --version")
cmds+=(-n "curl --version" "curl --version")
for ((r = 0; r < rounds; r++)); do
    lab_exec hyperfine -N --style none --warmup 5 --runs "$((per_round * 5))" \
        --export-json "$out/startup-$r.json" "${cmds[@]}" >/dev/null
done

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
