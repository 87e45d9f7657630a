#!/usr/bin/env bash
# The RPM packages of kt-upgrade: builds the program and its packages (rpmbuild, from the
# install step; needs what scripts/deps.sh installs) and prints their paths, the program's
# package first, then kt-upgrade-debuginfo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh --target rpm >&2
cat build/rpm/packages
