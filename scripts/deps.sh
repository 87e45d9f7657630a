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
  iproute2 nftables systemd procps util-linux curl tar gzip pdsh clustershell valgrind
  scdoc man-db bash-completion libsystemd-dev gdb gdb-multiarch
  clang-14 libclang-rt-14-dev
  # The node builds: static, for x86_64 and (cross-built, run under qemu in the tests) aarch64.
  busybox-static qemu-user-static crossbuild-essential-arm64
  libboost-context1.74-dev:arm64 libdbus-1-dev:arm64 libfmt-dev:arm64
)
# The arm64 libraries of the aarch64 node build come through multiarch.
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  dpkg --add-architecture arm64
  new_architecture=1
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})) || [[ -v new_architecture ]]; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
