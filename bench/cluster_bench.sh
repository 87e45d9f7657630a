#!/usr/bin/env bash
# The whole dry run (--dry-run --skip-download -y, the release already in the store) on a
# simulated cluster (tests/fixtures/cluster) configured with 0, 1 and 16 compute nodes, all
# reachable, kt-upgrade installed on the server node from the build's RPM package (so the
# nodes get the packaged, stripped program). Prints per run: kt-upgrade's wall time, its peak
# memory (max RSS), the CPU time the whole machine spent during the run and the bytes sent to
# each node (counted on the server's side of every node's link); then the node part (each
# run's wall time minus the 0-node run's) and the bytes per node against the goals.
#
#   bash bench/cluster_bench.sh      (KT_BUILD_DIR: the build to use, default build/)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${KT_BUILD_DIR:-build}")
work=$(mktemp -d "${TMPDIR:-/tmp}/kt-cluster-bench.XXXXXX")
name=ktbench-$$
trap 'bash tests/fixtures/cluster/stop.sh "$name" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
package=$(head -n1 "$build/rpm/packages")
tool_size=$(rpm -qp --qf '[%{FILESIZES} %{FILENAMES}\n]' "$package" | awk '$2 == "/usr/sbin/kt-upgrade" {print $1}')
ticks=$(getconf CLK_TCK)
cores=$(nproc)

# CPU ticks the machine has spent so far (everything but idle and iowait).
busy_ticks() { awk '/^cpu / {print $2 + $3 + $4 + $7 + $8 + $9}' /proc/stat; }
# Bytes sent so far from the server node to its compute nodes: the transmit counters of the
# server's ends of the nodes' links (kt-nodeXX on the bridge), summed.
sent_bytes() {
  bash tests/fixtures/sysns/run.sh "$name-head" ip -s -j link show type veth |
    python3 -c 'import json, sys; print(sum(l["stats64"]["tx"]["bytes"] for l in json.load(sys.stdin) if l["ifname"].startswith("kt-node")))'
}

declare -A wall rss cpu sent
for n in 0 1 16; do
  bash tests/fixtures/cluster/stop.sh "$name" >/dev/null 2>&1 || true
  rm -rf "$work/cluster"
  bash tests/fixtures/cluster/boot.sh "$name" --nodes "$n" --no-missing-node --work "$work/cluster" \
    --tool-rpm "$package" >/dev/null
  sent_before=$(sent_bytes)
  before=$(busy_ticks)
  start=$(date +%s.%N)
  bash tests/fixtures/sysns/run.sh "$name-head" /usr/bin/time -f '%M' -o /tmp/kt-bench-rss \
    /usr/sbin/kt-upgrade --dry-run --skip-download -y >"$work/out-$n" 2>&1 || {
    cat "$work/out-$n" >&2; exit 1; }
  end=$(date +%s.%N)
  after=$(busy_ticks)
  sent[$n]=$(($(sent_bytes) - sent_before))
  wall[$n]=$(echo "$end - $start" | bc -l)
  cpu[$n]=$(echo "($after - $before) / $ticks" | bc -l)
  rss[$n]=$(bash tests/fixtures/sysns/run.sh "$name-head" cat /tmp/kt-bench-rss)
done

printf 'the program pushed to each node (/usr/sbin/kt-upgrade of %s): %d bytes\n\n' "$(basename "$package")" "$tool_size"
printf '| nodes | wall s | node part s | max RSS KiB | machine CPU s | bytes sent per node |\n|---:|---:|---:|---:|---:|---:|\n'
for n in 0 1 16; do
  per_node=-
  ((n == 0)) || per_node=$((sent[$n] / n))
  printf '| %d | %.2f | %.2f | %d | %.2f | %s |\n' "$n" "${wall[$n]}" "$(echo "${wall[$n]} - ${wall[0]}" | bc -l)" "${rss[$n]}" "${cpu[$n]}" "$per_node"
done
part1=$(echo "${wall[1]} - ${wall[0]}" | bc -l)
part16=$(echo "${wall[16]} - ${wall[0]}" | bc -l)
printf '\n16-node part / (16 x 1-node part): %.2f (goal <= 0.6)\n' "$(echo "$part16 / (16 * $part1)" | bc -l)"
printf '16-node wall / (machine CPU / %d cores): %.2f (goal <= 1.25)\n' "$cores" "$(echo "${wall[16]} / (${cpu[16]} / $cores)" | bc -l)"
printf 'bytes sent per node / program size (16 nodes): %.3f (goal <= 1.05); program %.2f MB (goal <= 2.5)\n' \
  "$(echo "${sent[16]} / 16 / $tool_size" | bc -l)" "$(echo "$tool_size / 1000000" | bc -l)"
