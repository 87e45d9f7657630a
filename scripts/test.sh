#!/usr/bin/env bash
# Everything from a fresh machine: packages, build, every test; then the sanitizer build
# (ASan + UBSan) runs the unit tests and replays every fuzz corpus through its target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
bash scripts/fuzz.sh build
ctest --test-dir build --output-on-failure --timeout 900 -j "$(nproc)" "$@"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1:detect_stack_use_after_return=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-san --output-on-failure --timeout 900 -j "$(nproc)" -L 'unit|fuzz'
