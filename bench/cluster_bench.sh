#!/usr/bin/env bash
# The whole dry run (--dry-run --skip-download -y, the release already in the store) on a
# simulated cluster (tests/fixtures/cluster) configured with 0, 1 and 16 compute nodes, all
# reachable. Prints per run: kt-upgrade's wall time, its peak memory (max RSS) and the CPU
# time the whole machine spent during the run; then the node part (each run's wall time
# minus the 0-node run's) against the goals.
#
#   bash bench/cluster_bench.sh      (KT_BUILD_DIR: the build to use, default build/)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${KT_BUILD_DIR:-build}")
work=$(mktemp -d "${TMPDIR:-/tmp}/kt-cluster-bench.XXXXXX")
name=ktbench-$$
trap 'bash tests/fixtures/cluster/stop.sh "$name" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
DESTDIR=$work/install cmake --install "$build" --prefix /usr >/dev/null
ticks=$(getconf CLK_TCK)
cores=$(nproc)

# CPU ticks the machine has spent so far (everything but idle and iowait).
busy_ticks() { awk '/^cpu / {print $2 + $3 + $4 + $7 + $8 + $9}' /proc/stat; }

declare -A wall rss cpu
for n in 0 1 16; do
  bash tests/fixtures/cluster/stop.sh "$name" >/dev/null 2>&1 || true
  rm -rf "$work/cluster"
  bash tests/fixtures/cluster/boot.sh "$name" --nodes "$n" --no-missing-node --work "$work/cluster" \
    --server-arg --bind-ro --server-arg "$build:$build" \
    --server-arg --copy --server-arg "$work/install/usr/libexec/kestrune/tools:/usr/libexec/kestrune/tools" >/dev/null
  before=$(busy_ticks)
  start=$(date +%s.%N)
  bash tests/fixtures/sysns/run.sh "$name-head" /usr/bin/time -f '%M' -o /tmp/kt-bench-rss \
    "$build/bin/kt-upgrade" --dry-run --skip-download -y >"$work/out-$n" 2>&1 || {
    cat "$work/out-$n" >&2; exit 1; }
  end=$(date +%s.%N)
  after=$(busy_ticks)
  wall[$n]=$(echo "$end - $start" | bc -l)
  cpu[$n]=$(echo "($after - $before) / $ticks" | bc -l)
  rss[$n]=$(bash tests/fixtures/sysns/run.sh "$name-head" cat /tmp/kt-bench-rss)
done

printf '| nodes | wall s | node part s | max RSS KiB | machine CPU s |\n|---:|---:|---:|---:|---:|\n'
for n in 0 1 16; do
  printf '| %d | %.2f | %.2f | %d | %.2f |\n' "$n" "${wall[$n]}" "$(echo "${wall[$n]} - ${wall[0]}" | bc -l)" "${rss[$n]}" "${cpu[$n]}"
done
part1=$(echo "${wall[1]} - ${wall[0]}" | bc -l)
part16=$(echo "${wall[16]} - ${wall[0]}" | bc -l)
printf '\n16-node part / (16 x 1-node part): %.2f (goal <= 0.6)\n' "$(echo "$part16 / (16 * $part1)" | bc -l)"
printf '16-node wall / (machine CPU / %d cores): %.2f (goal <= 1.25)\n' "$cores" "$(echo "${wall[16]} / (${cpu[16]} / $cores)" | bc -l)"
