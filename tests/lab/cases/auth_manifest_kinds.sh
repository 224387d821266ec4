#!/bin/bash
# The token check asks for the manifest the way a pull does, accepting every
# kind: the public image stored as a Docker schema 2 manifest, as an OCI image
# manifest and as an OCI image index, anonymously and with the lab account.
# The registry answers 404 to a request that does not accept the kind it
# holds, so a check that asks for one kind only calls a pullable image
# missing. For each, the tool passes exactly when `skopeo inspect` works.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.bash"
need skopeo

creds="-u $LAB_USER -p $LAB_PASSWORD"
for image in "$LAB_IMAGE" "$LAB_OCI_IMAGE" "$LAB_OCI_INDEX_IMAGE"; do
  tag=${image##*:}
  agree "$tag anonymous" "--no-creds docker://$image" "--yes $image"
  reject "Manifest not found"
  agree "$tag with the account" "--creds $LAB_USER:$LAB_PASSWORD docker://$image" "--yes $creds $image"
  reject "Manifest not found"
  expect "[OK] Token is valid and has appropriate permissions"
done
exit $fail
