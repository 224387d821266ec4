#!/bin/bash
# The end-to-end lab: network namespaces joined by a bridge, a DNS server, a
# token service, a real registry and a set of deliberately broken hosts.
#
#   lab.sh up                 build the lab (tears down any leftovers first)
#   lab.sh down               remove everything the lab created; fails if
#                             anything is left behind
#   lab.sh status             exit 0 when the lab is up and every daemon lives
#   lab.sh exec CMD [ARG...]  run CMD in the client namespace
#   lab.sh fault NAME         token service fault: none|500|503|badjson|notoken|
#                             slow|badkey|expired|wrongservice|wrongissuer
#                             ("slow SECONDS" stalls that long, default 8)
#
# Exit code 77 means "cannot run here" (not root, or a tool is missing).
set -euo pipefail

LAB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PATH="$PATH:/usr/sbin:/sbin"  # ip, nft, ss, dnsmasq live here
# shellcheck source=lab.env
. "$LAB_DIR/lab.env"

PKI="$LAB_STATE_DIR/pki"
PIDS="$LAB_STATE_DIR/pids"
LOGS="$LAB_STATE_DIR/logs"
CONF="$LAB_STATE_DIR/conf"
# Present when the lab created /etc/netns itself (and so removes it again).
NETNS_MARKER="/etc/netns/${LAB_NS_PREFIX}created-etc-netns"

log() { printf 'lab: %s\n' "$*" >&2; }
die() { log "error: $*"; exit 1; }

# ---------------------------------------------------------------- prerequisites

# Prints what is missing; returns 0 when the lab can run here.
lab_missing() {
    local missing=()
    [[ $(id -u) == 0 ]] || missing+=("root")
    local tool
    for tool in ip nft ss sysctl flock dnsmasq docker-registry openssl curl; do
        command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
    done
    if [[ ! -x $LAB_PYTHON ]] || ! "$LAB_PYTHON" -c 'import cryptography' 2>/dev/null; then
        missing+=("$LAB_PYTHON with python3-cryptography")
    fi
    if [[ -x $LAB_PYTHON ]] && ! "$LAB_PYTHON" -c 'import bcrypt' 2>/dev/null; then
        missing+=("$LAB_PYTHON with python3-bcrypt")
    fi
    if [[ ${#missing[@]} -gt 0 ]]; then
        printf '%s\n' "${missing[@]}"
        return 1
    fi
}

require_lab_tools() {
    local missing
    if ! missing=$(lab_missing); then
        log "cannot run the lab here; missing: ${missing//$'\n'/, }"
        exit 77
    fi
}

# ---------------------------------------------------------------- processes

# Start time of a process in clock ticks (field 22 of /proc/PID/stat), empty
# when the process is gone. Pairs with the PID to guard against PID reuse.
proc_starttime() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    stat=${stat##*) }
    # After "comm)" the fields start at 3 (state); starttime is field 22.
    # shellcheck disable=SC2086 # split into fields on purpose
    set -- $stat
    echo "${20}"
}

# Single-letter state of a process, empty when gone. A killed daemon whose
# parent has gone stays a zombie ("Z") for a while: that counts as ended.
proc_state() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    stat=${stat##*) }
    echo "${stat%% *}"
}

proc_running() {
    local st
    st=$(proc_state "$1")
    [[ -n $st && $st != Z && $st != X ]]
}

# spawn NAME NAMESPACE CMD...: start a daemon in a namespace, record its PID.
spawn() {
    local name=$1 ns=$2
    shift 2
    ip netns exec "$ns" "$@" </dev/null >"$LOGS/$name.log" 2>&1 9<&- &
    local pid=$!
    echo "$pid $(proc_starttime "$pid")" >"$PIDS/$name.pid"
}

# The PIDs of the processes we started, as "PID STARTTIME" lines, for the
# ones that still exist (running or zombie) with the recorded start time.
recorded_alive() {
    local f pid start
    [[ -d $PIDS ]] || return 0
    for f in "$PIDS"/*.pid; do
        [[ -e $f ]] || continue
        read -r pid start <"$f" || true
        [[ -n $pid && -n $start && $(proc_starttime "$pid") == "$start" ]] && echo "$pid $start"
    done
    return 0
}

# stop_pids "PID STARTTIME" ...: TERM all, wait, then KILL what still runs.
# Only processes whose start time still matches the record are signalled.
stop_pids() {
    local entry pid start sig i
    for sig in TERM KILL; do
        local running=()
        for entry in "$@"; do
            read -r pid start <<<"$entry"
            [[ $(proc_starttime "$pid") == "$start" ]] && proc_running "$pid" && running+=("$pid")
        done
        [[ ${#running[@]} -gt 0 ]] || return 0
        kill -"$sig" "${running[@]}" 2>/dev/null || true
        for ((i = 0; i < 30; i++)); do
            local any=0
            for pid in "${running[@]}"; do proc_running "$pid" && any=1; done
            [[ $any == 0 ]] && break
            sleep 0.1
        done
    done
    for entry in "$@"; do
        read -r pid start <<<"$entry"
        proc_running "$pid" && log "warning: process $pid did not end"
    done
    return 0
}

stop_recorded() {
    local entries i
    mapfile -t entries < <(recorded_alive)
    [[ ${#entries[@]} -gt 0 ]] || return 0
    stop_pids "${entries[@]}"
    # Ended daemons stay zombies until init reaps them (about a second):
    # wait for that, so nothing of the lab shows up in ps afterwards.
    for ((i = 0; i < 30; i++)); do
        [[ -z $(recorded_alive) ]] && return 0
        sleep 0.1
    done
}

# ---------------------------------------------------------------- teardown

lab_namespaces_present() {
    ip netns list 2>/dev/null | awk '{print $1}' | grep "^${LAB_NS_PREFIX}" || true
}

lab_down() {
    stop_recorded
    # A daemon still running inside one of the lab's server namespaces was
    # started by the lab (a previous run whose state dir was lost): end it by
    # PID before the namespace goes away. What runs in the client namespace
    # was started by whoever called `lab.sh exec`, and is left to them.
    local ns pid strays=()
    for ns in $(lab_namespaces_present); do
        if [[ $ns == "$LAB_NS_CLIENT" ]]; then
            pid=$(ip netns pids "$ns" 2>/dev/null | tr '\n' ' ')
            [[ -z $pid ]] || log "warning: still running in $ns: $pid"
            continue
        fi
        for pid in $(ip netns pids "$ns" 2>/dev/null); do
            strays+=("$pid $(proc_starttime "$pid")")
        done
    done
    [[ ${#strays[@]} -eq 0 ]] || stop_pids "${strays[@]}"
    for ns in $(lab_namespaces_present); do
        ip netns del "$ns" 2>/dev/null || log "warning: could not delete namespace $ns"
    done
    local survivors="" entry pid start
    while read -r pid start; do
        [[ -n $pid ]] && proc_running "$pid" && survivors+=" $pid"
    done < <(recorded_alive)

    local d created=0
    [[ -e $NETNS_MARKER ]] && created=1
    for d in /etc/netns/"$LAB_NS_PREFIX"*; do
        [[ -e $d ]] && rm -rf -- "$d"
    done
    if [[ $created == 1 ]]; then
        rmdir /etc/netns 2>/dev/null || true
    fi
    rm -rf -- "$LAB_STATE_DIR"

    # Verify.
    local left=()
    [[ -z $survivors ]] || left+=("processes$survivors")
    for ns in $(lab_namespaces_present); do left+=("namespace $ns"); done
    for d in /etc/netns/"$LAB_NS_PREFIX"*; do [[ -e $d ]] && left+=("overlay $d"); done
    [[ -e $LAB_STATE_DIR ]] && left+=("state dir $LAB_STATE_DIR")
    if ip link show "$LAB_BRIDGE" >/dev/null 2>&1; then left+=("bridge $LAB_BRIDGE"); fi
    if nft list tables 2>/dev/null | grep -q 'vtl_'; then left+=("nft table in the host namespace"); fi
    if [[ ${#left[@]} -gt 0 ]]; then
        log "left behind: ${left[*]}"
        return 1
    fi
    return 0
}

# ---------------------------------------------------------------- network

# host NAMESPACE "V4 [V4...]" "V6 [V6...]": attach a namespace to the bridge.
add_host() {
    local ns=$1 v4s=$2 v6s=$3 a
    local port="p-${ns#"$LAB_NS_PREFIX"}"
    port=${port:0:15}
    ip -n "$LAB_NS_SWITCH" link add "$port" type veth peer name eth0 netns "$ns"
    ip -n "$LAB_NS_SWITCH" link set "$port" master "$LAB_BRIDGE" up
    for a in $v4s; do ip -n "$ns" addr add "$a/$LAB_PREFIX4" dev eth0; done
    for a in $v6s; do ip -n "$ns" -6 addr add "$a/$LAB_PREFIX6" dev eth0 nodad; done
    ip -n "$ns" link set eth0 up
}

new_namespace() {
    local ns=$1
    ip netns add "$ns"
    ip -n "$ns" link set lo up
    # No duplicate address detection anywhere (also for link-local
    # addresses), no router solicitations: the lab's links are all ours.
    ip netns exec "$ns" sysctl -q -w \
        net.ipv6.conf.default.accept_dad=0 net.ipv6.conf.all.accept_dad=0 \
        net.ipv6.conf.default.accept_ra=0 net.ipv6.conf.all.accept_ra=0 \
        net.ipv6.conf.default.router_solicitations=0 >/dev/null
}

build_network() {
    local ns
    for ns in $LAB_NAMESPACES; do new_namespace "$ns"; done
    ip -n "$LAB_NS_SWITCH" link add "$LAB_BRIDGE" type bridge
    ip -n "$LAB_NS_SWITCH" link set "$LAB_BRIDGE" up
    add_host "$LAB_NS_CLIENT" "$LAB_CLIENT_V4" "$LAB_CLIENT_V6"
    add_host "$LAB_NS_INFRA" "$LAB_DNS_V4" "$LAB_DNS_V6"
    add_host "$LAB_NS_REGISTRY" "$LAB_REGISTRY_V4 $LAB_REGISTRY_ALT_V4" "$LAB_REGISTRY_V6 $LAB_REGISTRY_ALT_V6"
    add_host "$LAB_NS_TOKEN" "$LAB_TOKEN_V4" "$LAB_TOKEN_V6"
    add_host "$LAB_NS_REFUSED" "$LAB_REFUSED_V4" "$LAB_REFUSED_V6"
    add_host "$LAB_NS_DROPPED" "$LAB_DROPPED_V4" "$LAB_DROPPED_V6"
    add_host "$LAB_NS_WRONGNAME" "$LAB_WRONGNAME_V4" "$LAB_WRONGNAME_V6"
    add_host "$LAB_NS_UNTRUSTED" "$LAB_UNTRUSTED_V4" "$LAB_UNTRUSTED_V6"
    add_host "$LAB_NS_EXPIRED" "$LAB_EXPIRED_V4" "$LAB_EXPIRED_V6"
    add_host "$LAB_NS_DEADAUTH" "$LAB_DEADAUTH_V4" "$LAB_DEADAUTH_V6"
    add_host "$LAB_NS_BASICAUTH" "$LAB_BASICAUTH_V4" "$LAB_BASICAUTH_V6"
    add_host "$LAB_NS_OPEN" "$LAB_OPEN_V4" "$LAB_OPEN_V6"

    # The dropped host silently discards everything sent to 443.
    ip netns exec "$LAB_NS_DROPPED" nft -f - <<'EOF'
table inet vtl_lab {
    chain input {
        type filter hook input priority 0; policy accept;
        tcp dport 443 drop
    }
}
EOF
}

# ---------------------------------------------------------------- client view

write_client_overlay() {
    local dir="/etc/netns/$LAB_NS_CLIENT"
    if [[ ! -d /etc/netns ]]; then
        mkdir /etc/netns
        : >"$NETNS_MARKER"
    fi
    mkdir -p "$dir/ssl/certs" "$dir/ssl/private"
    cat >"$dir/hosts" <<EOF
127.0.0.1	localhost
::1	localhost ip6-localhost ip6-loopback
$LAB_CLIENT_V4	$LAB_CLIENT_HOST
$LAB_CLIENT_V6	$LAB_CLIENT_HOST
# Stale entry, deliberately different from DNS (IPv4 only).
$LAB_STALE_HOSTS_V4	$LAB_STALE_HOST
EOF
    cat >"$dir/resolv.conf" <<EOF
nameserver $LAB_DNS_V4
nameserver $LAB_DNS_V6
options timeout:2 attempts:1
EOF
    # The client's whole /etc/ssl: the lab CA is its only trust anchor.
    cp "$PKI/ca.pem" "$dir/ssl/certs/vantrel-lab-ca.pem"
    cp "$PKI/ca.pem" "$dir/ssl/certs/ca-certificates.crt"
    openssl rehash "$dir/ssl/certs" >/dev/null 2>&1 || {
        local h
        h=$(openssl x509 -hash -noout -in "$PKI/ca.pem")
        ln -sf vantrel-lab-ca.pem "$dir/ssl/certs/$h.0"
    }
    [[ -f /etc/ssl/openssl.cnf ]] && cp /etc/ssl/openssl.cnf "$dir/ssl/openssl.cnf"
    return 0
}

# ---------------------------------------------------------------- daemons

start_dns() {
    cat >"$CONF/dnsmasq.conf" <<EOF
no-resolv
no-hosts
no-poll
bind-interfaces
listen-address=$LAB_DNS_V4
listen-address=$LAB_DNS_V6
port=53
cache-size=0
log-queries
# Everything outside the list below is NXDOMAIN.
local=/#/
host-record=$LAB_DNS_HOST,$LAB_DNS_V4,$LAB_DNS_V6
host-record=$LAB_CLIENT_HOST,$LAB_CLIENT_V4,$LAB_CLIENT_V6
host-record=$LAB_REGISTRY_HOST,$LAB_REGISTRY_V4,$LAB_REGISTRY_V6
host-record=$LAB_TOKEN_HOST,$LAB_TOKEN_V4,$LAB_TOKEN_V6
host-record=$LAB_REFUSED_HOST,$LAB_REFUSED_V4,$LAB_REFUSED_V6
host-record=$LAB_DEADTOKEN_HOST,$LAB_REFUSED_V4,$LAB_REFUSED_V6
host-record=$LAB_DROPPED_HOST,$LAB_DROPPED_V4,$LAB_DROPPED_V6
host-record=$LAB_WRONGNAME_HOST,$LAB_WRONGNAME_V4,$LAB_WRONGNAME_V6
host-record=$LAB_UNTRUSTED_HOST,$LAB_UNTRUSTED_V4,$LAB_UNTRUSTED_V6
host-record=$LAB_EXPIRED_HOST,$LAB_EXPIRED_V4,$LAB_EXPIRED_V6
host-record=$LAB_DEADAUTH_HOST,$LAB_DEADAUTH_V4,$LAB_DEADAUTH_V6
host-record=$LAB_BASICAUTH_HOST,$LAB_BASICAUTH_V4,$LAB_BASICAUTH_V6
host-record=$LAB_OPEN_HOST,$LAB_OPEN_V4,$LAB_OPEN_V6
host-record=$LAB_STALE_HOST,$LAB_STALE_DNS_V4,$LAB_STALE_DNS_V6
# The mismatch name is answered by the alternating responder.
server=/$LAB_MISMATCH_HOST/127.0.0.1#5353
EOF
    spawn altdns "$LAB_NS_INFRA" "$LAB_PYTHON" "$LAB_DIR/altdns.py" 127.0.0.1 5353 \
        "$LAB_MISMATCH_HOST" "$LAB_MISMATCH_V4_A" "$LAB_MISMATCH_V4_B" \
        "$LAB_MISMATCH_V6_A" "$LAB_MISMATCH_V6_B"
    spawn dnsmasq "$LAB_NS_INFRA" dnsmasq --keep-in-foreground --log-facility=- \
        --conf-file="$CONF/dnsmasq.conf" --pid-file="$LAB_STATE_DIR/dnsmasq.own.pid"
}

start_token() {
    LAB_ACCOUNTS="$LAB_USER:$LAB_PASSWORD" \
    spawn token "$LAB_NS_TOKEN" "$LAB_PYTHON" "$LAB_DIR/tokenserver.py" \
        --cert "$PKI/auth.pem" --key "$PKI/auth.key" \
        --signing-key "$PKI/token-signing.key" --kid-file "$PKI/token-signing.kid" \
        --untrusted-signing-key "$PKI/untrusted-signing.key" \
        --untrusted-kid-file "$PKI/untrusted-signing.kid" \
        --issuer "$LAB_ISSUER" --realm "$LAB_TOKEN_REALM" \
        --service "$LAB_SERVICE" --service "$LAB_DEADAUTH_HOST" \
        --service "$LAB_WRONGNAME_HOST" --service "$LAB_UNTRUSTED_HOST" \
        --service "$LAB_EXPIRED_HOST" \
        --public-repo "$LAB_PUBLIC_REPO" \
        --accounts-env LAB_ACCOUNTS --fault-file "$LAB_FAULT_FILE" \
        --slow-seconds "$LAB_SLOW_SECONDS"
}

# registry_config NAME CERTNAME: what every lab registry's configuration
# shares (the one storage, TLS on :443); the caller appends the auth block.
registry_config() {
    local name=$1 cert=$2
    cat <<EOF
version: 0.1
log:
  level: info
  formatter: text
storage:
  filesystem:
    rootdirectory: $LAB_STATE_DIR/registry-data
  delete:
    enabled: true
  maintenance:
    uploadpurging:
      enabled: false
http:
  addr: :443
  secret: vantrel-lab-$name
  tls:
    certificate: $PKI/$cert.pem
    key: $PKI/$cert.key
EOF
}

# start_registry NAME NAMESPACE CERTNAME SERVICE REALM: a registry that
# takes bearer tokens from REALM.
start_registry() {
    local name=$1 ns=$2 cert=$3 service=$4 realm=$5
    {
        registry_config "$name" "$cert"
        cat <<EOF
auth:
  token:
    realm: $realm
    service: $service
    issuer: $LAB_ISSUER
    rootcertbundle: $PKI/token-signing.pem
EOF
    } >"$CONF/registry-$name.yml"
    spawn "registry-$name" "$ns" docker-registry serve "$CONF/registry-$name.yml"
}

# start_basic_registry NAME NAMESPACE CERTNAME REALM: a registry that takes
# HTTP Basic credentials, checked against an htpasswd file that holds the lab
# account (bcrypt, the only hash the registry accepts).
start_basic_registry() {
    local name=$1 ns=$2 cert=$3 realm=$4
    local htpasswd="$CONF/htpasswd-$name"
    (umask 077 && LAB_USER="$LAB_USER" LAB_PASSWORD="$LAB_PASSWORD" "$LAB_PYTHON" -c '
import bcrypt, os, sys
hashed = bcrypt.hashpw(os.environ["LAB_PASSWORD"].encode(), bcrypt.gensalt()).decode()
sys.stdout.write(os.environ["LAB_USER"] + ":" + hashed + "\n")' >"$htpasswd")
    {
        registry_config "$name" "$cert"
        cat <<EOF
auth:
  htpasswd:
    realm: "$realm"
    path: $htpasswd
EOF
    } >"$CONF/registry-$name.yml"
    spawn "registry-$name" "$ns" docker-registry serve "$CONF/registry-$name.yml"
}

# start_open_registry NAME NAMESPACE CERTNAME: a registry in its default
# configuration, without an auth block: anyone may pull and push.
start_open_registry() {
    local name=$1 ns=$2 cert=$3
    registry_config "$name" "$cert" >"$CONF/registry-$name.yml"
    spawn "registry-$name" "$ns" docker-registry serve "$CONF/registry-$name.yml"
}

# Prints a dead daemon's complaint before teardown removes its log.
daemon_failed() {
    local name=$1
    log "daemon $name is not running; last lines of its log:"
    tail -n 15 "$LOGS/$name.log" 2>/dev/null | sed 's/^/    /' >&2 || true
}

# daemon_alive NAME: the recorded process still runs.
daemon_alive() {
    local pid start
    read -r pid start <"$PIDS/$1.pid" 2>/dev/null || return 1
    proc_running "$pid" && [[ $(proc_starttime "$pid") == "$start" ]]
}

# wait_listen DAEMON NAMESPACE PORT PROTO(t|u): until a socket listens
# there, up to 10 s; fails at once when the daemon dies.
wait_listen() {
    local name=$1 ns=$2 port=$3 proto=${4:-t} i
    for ((i = 0; i < 100; i++)); do
        if [[ -n $(ip netns exec "$ns" ss -Hln"$proto" "sport = :$port" 2>/dev/null) ]]; then
            return 0
        fi
        daemon_alive "$name" || { daemon_failed "$name"; die "$name did not start"; }
        sleep 0.1
    done
    die "$name: nothing listens on $port in $ns after 10 s"
}

check_daemons() {
    local f name bad=0
    for f in "$PIDS"/*.pid; do
        [[ -e $f ]] || continue
        name=$(basename "$f" .pid)
        daemon_alive "$name" || { daemon_failed "$name"; bad=1; }
    done
    return $bad
}

lab_up() {
    require_lab_tools
    lab_down >/dev/null 2>&1 || lab_down || die "could not clear an earlier lab"
    # shellcheck disable=SC2154 # rc is set inside the trap
    trap 'rc=$?; if [[ $rc != 0 ]]; then log "bringing the lab up failed; tearing down"; lab_down || true; fi' EXIT
    trap 'exit 130' INT TERM

    mkdir -p "$LAB_STATE_DIR"
    chmod 0700 "$LAB_STATE_DIR"
    mkdir -p "$PKI" "$PIDS" "$LOGS" "$CONF" "$LAB_STATE_DIR/registry-data"
    echo none >"$LAB_FAULT_FILE"

    "$LAB_PYTHON" "$LAB_DIR/pki.py" "$PKI" "$LAB_DOMAIN"
    build_network
    write_client_overlay

    start_dns
    start_token
    start_registry main "$LAB_NS_REGISTRY" registry "$LAB_SERVICE" "$LAB_TOKEN_REALM"
    start_registry wrongname "$LAB_NS_WRONGNAME" wrongname "$LAB_WRONGNAME_HOST" "$LAB_TOKEN_REALM"
    start_registry untrusted "$LAB_NS_UNTRUSTED" untrusted "$LAB_UNTRUSTED_HOST" "$LAB_TOKEN_REALM"
    start_registry expired "$LAB_NS_EXPIRED" expired "$LAB_EXPIRED_HOST" "$LAB_TOKEN_REALM"
    start_registry deadauth "$LAB_NS_DEADAUTH" deadauth "$LAB_DEADAUTH_HOST" "$LAB_DEADAUTH_REALM"
    start_basic_registry basicauth "$LAB_NS_BASICAUTH" basicauth "$LAB_BASICAUTH_REALM"
    start_open_registry open "$LAB_NS_OPEN" open

    wait_listen dnsmasq "$LAB_NS_INFRA" 53 u
    wait_listen altdns "$LAB_NS_INFRA" 5353 u
    wait_listen token "$LAB_NS_TOKEN" 443
    wait_listen registry-main "$LAB_NS_REGISTRY" 443
    wait_listen registry-wrongname "$LAB_NS_WRONGNAME" 443
    wait_listen registry-untrusted "$LAB_NS_UNTRUSTED" 443
    wait_listen registry-expired "$LAB_NS_EXPIRED" 443
    wait_listen registry-deadauth "$LAB_NS_DEADAUTH" 443
    wait_listen registry-basicauth "$LAB_NS_BASICAUTH" 443
    wait_listen registry-open "$LAB_NS_OPEN" 443
    check_daemons || die "a daemon died while starting"

    local env=(env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u ALL_PROXY -u all_proxy
               -u SSL_CERT_FILE -u SSL_CERT_DIR LAB_USER="$LAB_USER" LAB_PASSWORD="$LAB_PASSWORD")
    ip netns exec "$LAB_NS_CLIENT" "${env[@]}" "$LAB_PYTHON" "$LAB_DIR/pushimage.py" \
        "$LAB_REGISTRY_URL" "$LAB_PUBLIC_REPO" "$LAB_TAG" "hello from the vantrel lab" \
        >"$LAB_STATE_DIR/public.digest"
    ip netns exec "$LAB_NS_CLIENT" "${env[@]}" "$LAB_PYTHON" "$LAB_DIR/pushimage.py" \
        "$LAB_REGISTRY_URL" "$LAB_PRIVATE_REPO" "$LAB_TAG" "a private image of the vantrel lab" \
        >"$LAB_STATE_DIR/private.digest"
    ip netns exec "$LAB_NS_CLIENT" "${env[@]}" "$LAB_PYTHON" "$LAB_DIR/pushimage.py" --kind oci \
        "$LAB_REGISTRY_URL" "$LAB_PUBLIC_REPO" "$LAB_OCI_TAG" "hello from the vantrel lab" \
        >"$LAB_STATE_DIR/oci.digest"
    ip netns exec "$LAB_NS_CLIENT" "${env[@]}" "$LAB_PYTHON" "$LAB_DIR/pushimage.py" --kind oci-index \
        "$LAB_REGISTRY_URL" "$LAB_PUBLIC_REPO" "$LAB_OCI_INDEX_TAG" "hello from the vantrel lab" \
        >"$LAB_STATE_DIR/oci-index.digest"
    check_daemons || die "a daemon died while pushing the images"

    trap - EXIT INT TERM
    log "up: $LAB_IMAGE ($(cat "$LAB_STATE_DIR/public.digest")), state in $LAB_STATE_DIR"
}

lab_status() {
    local ns ok=0
    [[ -d $PIDS ]] || { echo "lab is down"; return 1; }
    for ns in $LAB_NAMESPACES; do
        if ! ip netns list | awk '{print $1}' | grep -qx "$ns"; then
            echo "missing namespace $ns"
            ok=1
        fi
    done
    check_daemons || ok=1
    echo "token fault: $(cat "$LAB_FAULT_FILE" 2>/dev/null || echo '?')"
    [[ $ok == 0 ]] && echo "lab is up"
    return $ok
}

lab_exec() {
    [[ $# -gt 0 ]] || die "usage: lab.sh exec CMD [ARG...]"
    [[ -d $PIDS ]] || die "the lab is not up (run: lab.sh up)"
    # No proxy may divert traffic, and the trust store is the overlay's
    # /etc/ssl, not whatever the caller's environment points at.
    exec ip netns exec "$LAB_NS_CLIENT" env \
        -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u ALL_PROXY -u all_proxy \
        -u no_proxy -u NO_PROXY -u SSL_CERT_FILE -u SSL_CERT_DIR -u CURL_CA_BUNDLE \
        -u REQUESTS_CA_BUNDLE "$@"
}

FAULT_USAGE="none|500|503|badjson|notoken|slow [SECONDS]|badkey|expired|wrongservice|wrongissuer"
lab_fault() {
    local name=${1:-} seconds=${2:-}
    case $name in
        none | 500 | 503 | badjson | notoken | badkey | expired | wrongservice | wrongissuer)
            [[ -z $seconds ]] || name=bad ;;
        slow) [[ -z $seconds || $seconds =~ ^[0-9]+(\.[0-9]+)?$ ]] || name=bad ;;
        *) name=bad ;;
    esac
    [[ $name != bad ]] || die "usage: lab.sh fault $FAULT_USAGE"
    [[ -d $LAB_STATE_DIR ]] || die "the lab is not up"
    echo "$name${seconds:+ $seconds}" >"$LAB_FAULT_FILE.tmp"
    mv -f "$LAB_FAULT_FILE.tmp" "$LAB_FAULT_FILE"
}

# One lab per machine: up, down and fault take a lock on lab.env (nothing
# is created for it, so nothing is left behind).
lab_lock() {
    exec 9<"$LAB_DIR/lab.env"
    flock -w 60 9 || die "another lab.sh up/down holds the lock"
}

cmd=${1:-}
[[ $# -gt 0 ]] && shift
case $cmd in
    up) lab_lock; lab_up ;;
    down)
        [[ $(id -u) == 0 ]] || { log "not root"; exit 77; }
        lab_lock; lab_down ;;
    status) lab_status ;;
    exec) lab_exec "$@" ;;
    fault) lab_lock; lab_fault "$@" ;;
    missing) lab_missing ;;
    *)
        echo "usage: lab.sh up|down|status|exec CMD...|fault $FAULT_USAGE" >&2
        exit 2 ;;
esac
