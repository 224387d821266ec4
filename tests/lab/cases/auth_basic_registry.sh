#!/bin/bash
# A registry behind HTTP Basic authentication (htpasswd): its challenge names
# no token service, and a pull sends the credentials to the registry itself.
# The auth step says so as information, asks for no token, and asks the
# registry as a pull does; the run passes exactly when `skopeo inspect`
# works: with the lab account it passes, without credentials or with a wrong
# password it fails and names the registry's refusal. A password is never
# shown.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.bash"
need skopeo

info="├─ [INFO] The registry uses HTTP Basic authentication and has no token service"

agree "no credentials" "--no-creds docker://$LAB_BASICAUTH_IMAGE" "--yes $LAB_BASICAUTH_IMAGE"
expect "├─ WWW-Authenticate: Basic realm=\"$LAB_BASICAUTH_REALM\""
expect "$info"
expect "├─ [ERROR] the registry refused the request without credentials with status 401 (no credentials provided)"
expect "Failed plugins: auth-flow"
reject "Token Request:"
reject "Credential Authentication"

agree "account" "--creds $LAB_USER:$LAB_PASSWORD docker://$LAB_BASICAUTH_IMAGE" \
  "--yes -u $LAB_USER -p $LAB_PASSWORD $LAB_BASICAUTH_IMAGE"
expect "$info"
expect "[Auto-confirm] Credential Authentication: Use your provided credentials for authentication test"
expect "│  └─ [OK] Credentials are valid and have appropriate permissions"
reject "Token Request:"
reject "$LAB_PASSWORD"

agree "wrong password" "--creds $LAB_USER:$LAB_WRONG_PASSWORD docker://$LAB_BASICAUTH_IMAGE" \
  "--yes -u $LAB_USER -p $LAB_WRONG_PASSWORD $LAB_BASICAUTH_IMAGE"
expect "$info"
expect "├─ [ERROR] the registry refused the credentials sent with HTTP Basic authentication with status 401"
expect "Failed plugins: auth-flow"
reject "$LAB_WRONG_PASSWORD"
exit $fail
