#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demonstration need.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
packages=(
  build-essential cmake ninja-build ccache pkg-config git
  nlohmann-json3-dev libyaml-cpp-dev libcurl4-openssl-dev libmunge-dev munge
  libdbus-1-dev dbus libssh-dev libssl-dev libarchive-dev libcli11-dev
  libboost-fiber-dev libboost-context-dev libfmt-dev libgtest-dev libgmock-dev
  rpm dnf createrepo-c openssh-server openssh-client shellcheck python3 openssl
  iproute2 nftables systemd procps util-linux curl tar gzip pdsh clustershell
  scdoc man-db bash-completion libsystemd-dev gdb
  clang-14 libclang-rt-14-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
