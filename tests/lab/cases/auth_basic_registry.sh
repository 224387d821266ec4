#!/bin/bash
# A registry behind HTTP Basic authentication (htpasswd): its challenge names
# no token service, so the auth step fails naming the scheme, no token is
# asked for and the run is not called a success. Given credentials change
# nothing: they are neither confirmed nor sent nor shown.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.bash"

for credentials in no yes; do
  echo "=== credentials: $credentials"
  if [[ $credentials == yes ]]; then
    run --yes -u "$LAB_USER" -p "$LAB_PASSWORD" "$LAB_BASICAUTH_IMAGE"
  else
    run --yes "$LAB_BASICAUTH_IMAGE"
  fi
  expect "├─ WWW-Authenticate: Basic realm=\"$LAB_BASICAUTH_REALM\""
  # The error is the auth step's own, its first line.
  auth_step=$(awk '/^\[AUTH\] AUTH-FLOW$/ { on = 1; next } on && /^$/ { exit } on' <<<"$out")
  [[ $(head -n 1 <<<"$auth_step") == \
     "├─ [ERROR] the registry uses HTTP Basic authentication, which has no token service" ]] ||
    { echo "FAIL: the auth step does not begin with the Basic-authentication error" >&2; fail=1; }
  expect "Failed plugins: auth-flow"
  reject "All checks passed"
  reject "Token Request:"
  reject "Credential Authentication"
  reject "$LAB_PASSWORD"
done
exit $fail
