#!/usr/bin/env bash
# Installs everything the build, the tests and the lab need (Debian 12, as root).
# Safe to run again: packages already present are left as they are.
set -euo pipefail

packages=(
  # build
  g++ cmake make pkg-config clang libclang-rt-14-dev
  libcurl4-openssl-dev libssl-dev libpcap-dev libidn2-dev zlib1g-dev nlohmann-json3-dev libfmt-dev libgtest-dev libgmock-dev
  # lab and end-to-end tests
  iproute2 nftables dnsmasq-base docker-registry python3 python3-cryptography python3-bcrypt
  openssl curl ca-certificates tshark tcpdump libcap2-bin procps skopeo
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "install-deps: missing packages (run as root): ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
