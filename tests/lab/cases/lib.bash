# Shared by the lab cases: sourced, not run. It defines
#   run [CMD... --] ARG...  the tool (behind CMD, when given) in the client
#                           namespace, from a scratch directory; sets $out,
#                           $status and $elapsed (whole seconds), and fails the
#                           case unless the tool exits 0
#   expect TEXT / reject TEXT / expect_re RE   checks on $out
#   check_pcap FILE HOST / need TOOL...        capture-file checks
# and $fail, which each failed check sets to 1.
# shellcheck shell=bash
# shellcheck disable=SC2034  # fail, out, elapsed and scratch are read by the sourcing case
LAB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=../lab.env
. "$LAB_DIR/lab.env"
[[ -x ${VANTREL_BIN:-} ]] || { echo "VANTREL_BIN does not name the built tool" >&2; exit 77; }

fail=0
out=""
status=0

# Scratch directory, also the tool's working directory: a capture that takes
# the default save path writes its files here and nowhere else.
scratch=$(mktemp -d /tmp/vantrel-capture-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

run() {
  local prefix=() start=$SECONDS
  if [[ " $* " == *" -- "* ]]; then
    while [[ $1 != -- ]]; do prefix+=("$1"); shift; done
    shift
  fi
  out=$(cd "$scratch" && "$LAB_DIR/lab.sh" exec "${prefix[@]}" "$VANTREL_BIN" "$@" </dev/null 2>&1)
  status=$?
  elapsed=$((SECONDS - start))
  printf '%s\n' "$out"
  [[ $status == 77 ]] && exit 77
  [[ $status == 0 ]] || { echo "FAIL: exit status $status" >&2; fail=1; }
}

expect() { grep -qF -- "$1" <<<"$out" || { echo "FAIL: missing text: $1" >&2; fail=1; }; }
reject() { ! grep -qF -- "$1" <<<"$out" || { echo "FAIL: unexpected text: $1" >&2; fail=1; }; }
expect_re() { grep -qE -- "$1" <<<"$out" || { echo "FAIL: no line matches: $1" >&2; fail=1; }; }

# packets_of HOST: the "Packets:" figure of HOST's block in the findings.
packets_of() {
  awk -v host="$1" '
    index($0, "┌─ [OK] " host) && substr($0, length($0) - length(host) + 1) == host { want = 1; next }
    want && /├─ Packets: / { sub(/.*├─ Packets: /, ""); print; exit }' <<<"$out"
}

# check_pcap FILE HOST: the file opens in tshark and tcpdump, and both count
# as many packets as the findings show for HOST.
check_pcap() {
  local file=$1 host=$2 shown tshark_count tcpdump_count
  [[ -s $file ]] || { echo "FAIL: no capture file $file" >&2; fail=1; return; }
  shown=$(packets_of "$host")
  if ! tshark_count=$(tshark -r "$file" -T fields -e frame.number 2>/dev/null | wc -l) ||
     ! tshark -r "$file" >/dev/null 2>&1; then
    echo "FAIL: tshark cannot read $file" >&2; fail=1; return
  fi
  if ! tcpdump_count=$(tcpdump -nn -r "$file" 2>/dev/null | wc -l) || ! tcpdump -nn -r "$file" >/dev/null 2>&1; then
    echo "FAIL: tcpdump cannot read $file" >&2; fail=1; return
  fi
  [[ -n $shown && $shown == "$tshark_count" && $shown == "$tcpdump_count" ]] || {
    echo "FAIL: $file: report shows '${shown}' packets, tshark reads $tshark_count, tcpdump $tcpdump_count" >&2
    fail=1
  }
}

need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 77; }
  done
}

# agree NAME "SKOPEO ARGS" "TOOL ARGS": the real client (`skopeo inspect`:
# manifest and config blob, the requests a pull starts with) and the tool
# with the same image and credentials. The tool's run must end "All checks
# passed" exactly when skopeo succeeds; prints one table row, sets $out to
# the tool's output, and fails the case (with both sides' words) otherwise.
# The argument lists hold no blanks.
agree() {
  local name=$1 sargs=$2 targs=$3 src trc want=fails got=fails
  # shellcheck disable=SC2086
  "$LAB_DIR/lab.sh" exec skopeo --command-timeout 60s inspect --no-tags --retry-times 0 $sargs \
    >/dev/null 2>"$scratch/skopeo.err" </dev/null
  src=$?
  # shellcheck disable=SC2086
  out=$(cd "$scratch" && "$LAB_DIR/lab.sh" exec "$VANTREL_BIN" $targs 2>&1 </dev/null)
  trc=$?
  [[ $trc == 77 ]] && exit 77
  [[ $src == 0 ]] && want=pulls
  [[ $src == 0 || $src == 1 ]] || want="exit $src"
  grep -qF "[OK] DIAGNOSIS COMPLETE - All checks passed" <<<"$out" && got=passes
  [[ $trc == 0 ]] || got="exit $trc"
  if [[ ($want == pulls && $got == passes) || ($want == fails && $got == fails) ]]; then
    printf '%-28s skopeo %-7s vantrel %s\n' "$name" "$want" "$got"
    return 0
  fi
  printf '%-28s skopeo %-7s vantrel %s  <-- differs\n' "$name" "$want" "$got"
  echo "skopeo: $(tr '\n' ' ' <"$scratch/skopeo.err")"
  echo "vantrel (from the auth step on):"
  sed -n '/^\[AUTH\]/,$p' <<<"$out"
  fail=1
  return 1
}
