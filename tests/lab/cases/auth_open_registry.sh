#!/bin/bash
# A registry in its default configuration (no authentication): /v2/ answers
# 200 without a challenge. The auth step says that no token is asked for and
# checks the manifest without one, and the run passes exactly when
# `skopeo inspect` works: every manifest kind, the repository that the token
# service keeps private elsewhere, and with credentials given (which have
# nowhere to go and are neither sent nor shown).
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.bash"
need skopeo

open_image() { echo "$LAB_OPEN_HOST/${1#*/}"; }
for image in "$LAB_OPEN_IMAGE" "$(open_image "$LAB_OCI_IMAGE")" "$(open_image "$LAB_OCI_INDEX_IMAGE")" \
             "$(open_image "$LAB_PRIVATE_IMAGE")"; do
  agree "${image#*/}" "--no-creds docker://$image" "--yes $image"
  expect "├─ [OK] The registry asks for no token (no WWW-Authenticate challenge)"
  expect "│  ├─ URL: https://${image%%/*}/v2/$(sed 's/:\([^:]*\)$/\/manifests\/\1/' <<<"${image#*/}")"
  expect "│  └─ [WARN] Manifest is accessible without a token"
  reject "invalid www_auth input"
  reject "Realm Domain:"
  reject "Token Request:"
done

agree "with credentials" "--creds $LAB_USER:$LAB_PASSWORD docker://$LAB_OPEN_IMAGE" \
  "--yes -u $LAB_USER -p $LAB_PASSWORD $LAB_OPEN_IMAGE"
expect "├─ [OK] The registry asks for no token (no WWW-Authenticate challenge)"
reject "Credential Authentication"
reject "$LAB_PASSWORD"
exit $fail
