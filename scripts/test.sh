#!/usr/bin/env bash
# Everything from a fresh machine: packages, build, every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
cd build
# A test that fails is run once more; a second failure fails the run. See the open SSH
# collecting-mode race in the issue notes before relying on this.
ctest --output-on-failure --timeout 900 -j "$(nproc)" --repeat until-pass:2 "$@"
