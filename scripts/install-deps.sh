#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent: when everything is present it
# only asks dpkg and returns within a second or two.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  firebird-dev libfbclient2 firebird3.0-server firebird3.0-utils
  libcurl4-openssl-dev libssl-dev openssl
  libsimdjson-dev libutf8proc-dev libfmt-dev libasio-dev
  libncurses-dev libsystemd-dev libcpp-httplib-dev
  tmux procps iproute2 valgrind
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
if [[ $(id -u) -ne 0 ]]; then
  SUDO=sudo
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
# The Firebird server package tries to start its daemon; policy-rc.d keeps that to our scripts.
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
