#!/bin/bash
# The tool's verdict against a real client's, for every fault the token
# service can inject: the public image pulled anonymously and the private
# image with the lab account. For each pair the tool's run ends "All checks
# passed" exactly when `skopeo inspect` (manifest and config blob, the
# requests a pull starts with) succeeds with the same inputs. The private
# image is not tried anonymously: there a pull fails on a refusal, which the
# tool rightly reports as access control, not as a fault.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.bash"
need skopeo

faults=(none 500 503 badjson notoken badkey expired wrongservice wrongissuer "slow 1")
images=(public private)
trap '"$LAB_DIR/lab.sh" fault none; rm -rf "$scratch"' EXIT

# skopeo_args IMAGE / tool_args IMAGE: the same image and credentials for both.
# skopeo trusts the lab CA through the client's /etc/ssl overlay, as the tool
# does; nothing is retried and no stored credential is read.
skopeo_args() {
    case $1 in
        public) echo --no-creds "docker://$LAB_IMAGE" ;;
        private) echo --creds "$LAB_USER:$LAB_PASSWORD" "docker://$LAB_PRIVATE_IMAGE" ;;
    esac
}
tool_args() {
    case $1 in
        public) echo --yes "$LAB_IMAGE" ;;
        private) echo --yes -u "$LAB_USER" -p "$LAB_PASSWORD" "$LAB_PRIVATE_IMAGE" ;;
    esac
}

# pair FAULT IMAGE: runs both clients at once, into $scratch/FAULT.IMAGE.*
pair() {
    local dir="$scratch/${1// /_}.$2"
    mkdir -p "$dir/cwd"
    # shellcheck disable=SC2046  # the argument lists hold no blanks
    ("$LAB_DIR/lab.sh" exec skopeo --command-timeout 60s inspect --no-tags --retry-times 0 \
        $(skopeo_args "$2") >/dev/null 2>"$dir/skopeo.err" </dev/null
     echo $? >"$dir/skopeo.rc") &
    # shellcheck disable=SC2046
    (cd "$dir/cwd" && "$LAB_DIR/lab.sh" exec "$VANTREL_BIN" $(tool_args "$2") >"$dir/tool.out" 2>&1 </dev/null
     echo $? >"$dir/tool.rc") &
    wait
}

start=$SECONDS
for fault in "${faults[@]}"; do
    # shellcheck disable=SC2086  # "slow 1" is the fault and its argument
    "$LAB_DIR/lab.sh" fault $fault || { echo "FAIL: cannot set fault $fault" >&2; exit 1; }
    for image in "${images[@]}"; do pair "$fault" "$image" & done
    wait
done
"$LAB_DIR/lab.sh" fault none
elapsed=$((SECONDS - start))

table=$(printf '%-13s %-8s %-8s %-8s\n' fault image skopeo vantrel)
details=""
for fault in "${faults[@]}"; do
    for image in "${images[@]}"; do
        dir="$scratch/${fault// /_}.$image"
        read -r src <"$dir/skopeo.rc" || src=missing
        read -r trc <"$dir/tool.rc" || trc=missing
        want=fails got=fails mark=""
        [[ $src == 0 ]] && want=pulls
        grep -qF "[OK] DIAGNOSIS COMPLETE - All checks passed" "$dir/tool.out" && got=passes
        [[ $trc == 0 ]] || got="exit $trc"
        if [[ $src != 0 && $src != 1 ]]; then
            want="exit $src"  # neither a pull nor a refusal: skopeo itself broke
        fi
        if [[ ($want == pulls && $got != passes) || ($want == fails && $got != fails) ]]; then
            mark="  <-- differs"
            fail=1
            details+=$'\n'"=== $fault / $image: skopeo $want, vantrel $got"$'\n'
            details+="skopeo: $(tr '\n' ' ' <"$dir/skopeo.err")"$'\n'
            details+="vantrel (from the auth step on):"$'\n'
            details+=$(sed -n '/^\[AUTH\]/,$p' "$dir/tool.out")$'\n'
        elif [[ $want != pulls && $want != fails ]]; then
            mark="  <-- skopeo did not run"
            fail=1
        fi
        table+=$'\n'$(printf '%-13s %-8s %-8s %-8s%s' "$fault" "$image" "$want" "$got" "$mark")
    done
done

echo "$table"
echo "(${#faults[@]} faults x ${#images[@]} images in ${elapsed} s)"
if [[ $fail != 0 ]]; then
    echo "FAIL: the tool's verdict differs from a real client's pull" >&2
    printf '%s\n' "$details"
fi
exit $fail
