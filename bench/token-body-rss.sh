#!/usr/bin/env bash
# Peak memory of a whole diagnosis whose token service answers with a hostile
# body, against the same diagnosis with a healthy token response.
#
#   bash bench/token-body-rss.sh [VANTREL] [RUNS]
#
# VANTREL defaults to build/bench/src/vantrel (bench/run.sh builds it). The
# registry and token service are the loopback HTTPS test fixture
# (tests/support/https_fixture.py, 127.0.0.1 only, its own
# test CA). Each case is run RUNS times (default 5) under /usr/bin/time -v;
# the script prints the largest "Maximum resident set size" of each case and
# the ratio to the healthy case. Cases:
#   healthy   {"token":"good"} (the fixture's registry accepts that token)
#   brackets  4 MiB of "[" (the largest body the client reads)
#   wide      a 4 MiB array of empty arrays, one level deep
#   padded    {"token":"good"} and blanks up to 4 MiB: what reading a body
#             of that size costs by itself
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
vantrel=${1:-$root/build/bench/src/vantrel}
runs=${2:-5}
fixture=$root/tests/support/https_fixture.py
[[ -x $vantrel ]] || { echo "no executable at $vantrel" >&2; exit 1; }

work=$(mktemp -d)
server=
cleanup() {
  if [[ -n $server ]]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

/usr/bin/python3 "$fixture" certs "$work"
/usr/bin/python3 - "$work" <<'EOF'
import json, sys
size = 4 * 1024 * 1024
bodies = {
    "healthy": '{"token":"good"}',
    "brackets": "[" * size,
    "wide": "[" + ",".join(["[]"] * ((size - 2) // 3)) + "]",
    "padded": '{"token":"good"}' + " " * (size - 16),
}
for name, body in bodies.items():
    with open("%s/%s.json" % (sys.argv[1], name), "w") as f:
        json.dump({
            # The registry's challenge names the scripted token path.
            "/v2/": {"status": 401, "body": "{}", "headers": [[
                "WWW-Authenticate",
                'Bearer realm="{BASE}/token",service="Fixture",scope="repository:a/b:pull"']]},
            "/token": {"status": 200, "headers": [["Content-Type", "application/json"]], "body": body},
        }, f)
EOF

peak() {  # peak RSS in KiB of RUNS runs against the fixture scripted with $1
  local script=$1 port= best=0 kb
  /usr/bin/python3 "$fixture" serve "$work/good.pem" "$work/good.key" "$work/requests.log" \
    --script "$script" >"$work/port" &
  server=$!
  for ((t = 0; t < 100; t++)); do
    port=$(head -n1 "$work/port")
    [[ -n $port ]] && break
    sleep 0.1
  done
  [[ -n $port ]] || { echo "the fixture did not start" >&2; exit 1; }
  for ((i = 0; i < runs; i++)); do
    env -u HTTPS_PROXY -u https_proxy -u HTTP_PROXY -u http_proxy -u ALL_PROXY -u all_proxy \
      SSL_CERT_FILE="$work/ca.pem" /usr/bin/time -v -o "$work/time.txt" \
      "$vantrel" --yes --quiet "127.0.0.1:$port/a/b" >/dev/null 2>&1 || true
    kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
    if ((kb > best)); then best=$kb; fi
  done
  kill "$server"
  wait "$server" 2>/dev/null || true
  server=
  echo "$best"
}

# Not in a subshell, so that the exit trap knows the running fixture.
peak "$work/healthy.json" >"$work/kb"
healthy=$(<"$work/kb")
printf '%-8s %8s KiB\n' healthy "$healthy"
for name in brackets wide padded; do
  peak "$work/$name.json" >"$work/kb"
  kb=$(<"$work/kb")
  printf '%-8s %8s KiB  %.2fx healthy\n' "$name" "$kb" "$(echo "$kb / $healthy" | bc -l)"
done
