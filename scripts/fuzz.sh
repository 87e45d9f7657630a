#!/usr/bin/env bash
# The sanitizer build (clang, ASan + UBSan, libFuzzer) in build-san/, and its fuzz targets.
#   fuzz.sh build [--fuzz-only]   configure and build every fuzz target and the unit tests
#   fuzz.sh replay                every seed corpus through its target, once
#   fuzz.sh run SECONDS [NAME..]  fuzz each target (all without names) for SECONDS, two at a
#                                 time; prints executions, coverage and findings per target
# Findings land in build-san/fuzz-findings/NAME/; the grown corpora in build-san/fuzz-work/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=$root/build-san
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

targets() {
  local t
  for t in "$root"/fuzz/*/fuzz.cpp; do basename "$(dirname "$t")"; done
}

build() {
  CXX=clang++-14 cmake -S "$root" -B "$dir" -G Ninja -DKT_FUZZ=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
    >/dev/null
  local names=() t
  for t in $(targets); do names+=("fuzz_$t"); done
  # The unit tests and the fuzz targets only (and the program and manual page that some unit
  # tests read).
  mapfile -t tests < <(find "$root/tests/unit" -name '*_test.cpp' -printf '%f\n' | sed 's/\.cpp$//')
  cmake --build "$dir" -j "$(nproc)" --target "${names[@]}"
  [[ ${1:-} == --fuzz-only ]] ||
    cmake --build "$dir" -j "$(nproc)" --target kt-upgrade man-page "${tests[@]}"
}

replay() {
  local failed=0 t
  for t in $(targets); do
    if "$dir/bin/fuzz_$t" -runs=0 "$root/fuzz/$t/corpus" >"$dir/replay-$t.log" 2>&1; then
      echo "$t: $(find "$root/fuzz/$t/corpus" -type f | wc -l) inputs replayed"
    else
      echo "$t: FAILED"; tail -n 40 "$dir/replay-$t.log"; failed=1
    fi
  done
  return $failed
}

# One campaign: the grown corpus first (written to), the seeds second (only read).
campaign() {
  local t=$1 seconds=$2
  local work=$dir/fuzz-work/$t findings=$dir/fuzz-findings/$t
  mkdir -p "$work" "$findings"
  "$dir/bin/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 -timeout=60 -report_slow_units=600 \
    -rss_limit_mb=2048 -artifact_prefix="$findings/" "$work" "$root/fuzz/$t/corpus" \
    >"$dir/fuzz-$t.log" 2>&1 || true
}

summary() {
  local t=$1 log=$dir/fuzz-$1.log
  local execs cov found
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
  cov=$(grep -ao 'cov: [0-9]*' "$log" | tail -n1 | cut -d' ' -f2)
  found=$(find "$dir/fuzz-findings/$t" -type f -name '[cdlot]*-*' | wc -l)
  printf '%-16s executions %-10s coverage %-6s findings %s\n' "$t" "${execs:-?}" "${cov:-?}" "$found"
}

run() {
  local seconds=$1; shift
  local names=("$@")
  ((${#names[@]})) || mapfile -t names < <(targets)
  local i
  for ((i = 0; i < ${#names[@]}; i += 2)); do
    campaign "${names[i]}" "$seconds" &
    if ((i + 1 < ${#names[@]})); then campaign "${names[i + 1]}" "$seconds" & fi
    wait
  done
  for t in "${names[@]}"; do summary "$t"; done
}

case ${1:-} in
  build) shift; build "$@" ;;
  replay) replay ;;
  run) shift; run "$@" ;;
  *) sed -n '2,7p' "$0"; exit 2 ;;
esac
