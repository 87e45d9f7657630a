#!/usr/bin/env bash
# Configures and builds into build/ (the program lands at build/bin/kt-upgrade, stripped, with
# its debug information in build/bin/kt-upgrade.debug; its RPM packages in build/rpm/).
# BUILD_TYPE (default RelWithDebInfo) is CMake's build type, BUILD_DIR (default build) the folder.
#   build.sh [cmake --build options, e.g. --target rpm]
set -euo pipefail
cd "$(dirname "$0")/.."
# Let ccache hit across clones of the tree (CI builds in a fresh clone).
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
dir=${BUILD_DIR:-build}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
cmake --build "$dir" -j "$(nproc)" "$@"
