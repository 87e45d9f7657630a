#!/usr/bin/env bash
# Everything from a fresh machine: packages, build, every test; then the sanitizer build
# (ASan + UBSan) runs the unit tests and replays every fuzz corpus through its target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
# Every test on the development build (RelWithDebInfo), and the package test on a Release build
# as well, what packagers and vendors' build hosts make. A compiler warning in either fails the
# run; ccache replays a cached object's warnings, so a fresh clone's build shows them all.
build_log=$(mktemp)
trap 'rm -f "$build_log"' EXIT
bash scripts/build.sh 2>&1 | tee "$build_log"
BUILD_DIR=build-release BUILD_TYPE=Release bash scripts/build.sh --target package_test 2>&1 |
  tee -a "$build_log"
if grep -q 'warning:' "$build_log"; then
  echo "The build warned:" >&2
  grep -A3 'warning:' "$build_log" >&2
  exit 1
fi
bash scripts/fuzz.sh build
ctest --test-dir build --output-on-failure --timeout 900 -j "$(nproc)" "$@"
# (The source package's rebuild makes the same packages whatever this build's type: once is enough.)
ctest --test-dir build-release --output-on-failure --timeout 900 -R '^Package\.' -E 'SourcePackage'
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1:detect_stack_use_after_return=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-san --output-on-failure --timeout 900 -j "$(nproc)" -L 'unit|fuzz'
