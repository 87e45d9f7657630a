#!/usr/bin/env bash
# The cluster dry run, and the upgrade phase, on simulated clusters (tests/fixtures/cluster)
# of 0, 1 and 16 compute nodes, all reachable, booted once each and kept for the whole run.
#
# kt-upgrade is installed on each server node from the build's RPM package, so the nodes get
# the packaged, stripped program.
# Dry run: `kt-upgrade --dry-run --skip-download -y` (the release already in the store): the
# server node's platform query, the SFTP push of the installed node build, the package query
# over SSH and the report. REPEAT samples (default 3) per cluster, taken alternately (0, 1, 16, 0,
# 1, 16, ...). Per sample: kt-upgrade's wall time; its own CPU (user+sys of the process, from
# getrusage at its exit through bench/probe/rusage_probe.cpp) and its children's (rpm, the
# commands it runs on the server) apart; its peak memory; the bytes sent to each node (the
# transmit counters of the server's ends of the nodes' links: SSH, SFTP, TCP and IP overheads
# included); and the CPU the nodes spent (their cgroups: sshd, shells, the node-side tool,
# rpm). Medians with their spread.
# Upgrade phase: once per cluster after the samples, `--upgrade-only` on a report of a dry
# run, with kt-upgrade's own CPU apart from its children's (DNF, systemd on the server).
#
#   bash bench/cluster_bench.sh      (KT_BUILD_DIR: the build to use, default build/)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${KT_BUILD_DIR:-build}")
repeat=${REPEAT:-3}
counts=(0 1 16)
probe=$build/lib/kt-rusage-probe.so
[[ -e $build/rpm/packages && -e $probe ]] || {
  echo "build first (bash scripts/build.sh: the rpm target and the probe kt-rusage-probe)" >&2
  exit 1
}
work=$(mktemp -d "${TMPDIR:-/tmp}/kt-cluster-bench.XXXXXX")
name=ktb$$
stop_all() {
  local n
  for n in "${counts[@]}"; do bash tests/fixtures/cluster/stop.sh "$name-$n" >/dev/null 2>&1 || true; done
  rm -rf "$work"
}
trap stop_all EXIT
package=$(head -n1 "$build/rpm/packages")
tool_size=$(rpm -qp --qf '[%{FILESIZES} %{FILENAMES}\n]' "$package" |
  awk '$2 == "/usr/libexec/kestrune/tools/el8/x86_64/kt-upgrade" {print $1}')
cgroups=$(source tests/fixtures/sysns/common.sh && sysns_cgroup_root)

for n in "${counts[@]}"; do
  bash tests/fixtures/cluster/boot.sh "$name-$n" --nodes "$n" --no-missing-node --work "$work/cluster-$n" \
    --tool-rpm "$package" --server-arg --copy --server-arg "$probe:/usr/lib/kt-rusage-probe.so" >/dev/null
done

in_head() { bash tests/fixtures/sysns/run.sh "$1-head" "${@:2}"; }
nodes_of() { local i; for ((i = 1; i <= $1; i++)); do printf '%s-node%02d\n' "$name-$1" "$i"; done; }
# Bytes sent so far from cluster N's server node to its compute nodes (the server's ends of
# the nodes' links, kt-nodeXX on the bridge), and the CPU microseconds the nodes have spent.
node_bytes() {
  in_head "$name-$1" ip -s -j link show type veth |
    python3 -c 'import json, sys; print(sum(l["stats64"]["tx"]["bytes"] for l in json.load(sys.stdin) if l["ifname"].startswith("kt-node")))'
}
node_usec() {
  local node total=0
  for node in $(nodes_of "$1"); do
    total=$((total + $(awk '$1 == "usage_usec" {print $2}' "$cgroups/$node/cpu.stat")))
  done
  echo "$total"
}

# One measured kt-upgrade run on cluster N: prints "wall self children maxrss".
kt_run() {
  local n=$1 start end
  shift
  start=$(date +%s.%N)
  in_head "$name-$n" env LD_PRELOAD=/usr/lib/kt-rusage-probe.so KT_RUSAGE_FILE=/tmp/kt-bench-rusage \
    /usr/sbin/kt-upgrade "$@" >"$work/out" 2>&1 || { cat "$work/out" >&2; exit 1; }
  end=$(date +%s.%N)
  echo "$(echo "$end - $start" | bc -l) $(in_head "$name-$n" cat /tmp/kt-bench-rusage)"
}

declare -A samples
for ((r = 0; r < repeat; r++)); do
  for n in "${counts[@]}"; do
    bytes=$(node_bytes "$n") usec=$(node_usec "$n")
    line=$(kt_run "$n" --dry-run --skip-download -y)
    # Every node must have answered the package query.
    answered=$(grep -c '^- node' "$work/out" || true)
    ((answered == n)) || { echo "dry run on $n nodes listed $answered" >&2; cat "$work/out" >&2; exit 1; }
    bytes=$(($(node_bytes "$n") - bytes)) usec=$(($(node_usec "$n") - usec))
    samples[$n]+="$line $bytes $usec"$'\n'
  done
done

# The upgrade phase, once per cluster, from the report of one more dry run.
declare -A upgrade
for n in "${counts[@]}"; do
  in_head "$name-$n" /usr/sbin/kt-upgrade --json --dry-run --skip-download -y >"$work/dry.json"
  report=$(python3 -c 'import json, sys
for line in open(sys.argv[1]):
    try: event = json.loads(line)
    except ValueError: continue
    if isinstance(event, dict) and event.get("file"): print(event["file"])' "$work/dry.json" | tail -1)
  [[ -n $report ]] || { echo "no report file on $n nodes" >&2; exit 1; }
  upgrade[$n]=$(kt_run "$n" --upgrade-only "$report" -y)
  grep -q 'Upgrade complete!' "$work/out" || { echo "upgrade on $n nodes did not complete" >&2; cat "$work/out" >&2; exit 1; }
done

# Column K of cluster N's samples: median, and "min-max".
column() { awk -v k="$2" 'NF {print $k}' <<<"${samples[$1]}"; }
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
spread() { sort -g | awk 'NR == 1 {a = $1} {b = $1} END {printf "%s-%s", a, b}'; }
med() { column "$1" "$2" | median; }
per_node() { awk -v v="$1" -v n="$2" -v f="${3:-1}" 'BEGIN {if (n > 0) printf "%.1f", v * f / n; else printf "-"}'; }
fixed() { awk -v v="$1" -v d="${2:-3}" 'BEGIN {printf "%.*f", d, v}'; }

echo
echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg); the program pushed: $tool_size bytes"
printf '\nDry run, median of %d samples per cluster (spread min-max)\n\n' "$repeat"
printf '| nodes | wall s | kt own CPU s | kt children CPU s | max RSS KiB | bytes per node | node CPU ms per node |\n'
printf '|---:|---:|---:|---:|---:|---:|---:|\n'
for n in "${counts[@]}"; do
  printf '| %d | %s (%s) | %s (%s) | %s | %s | %s | %s |\n' "$n" \
    "$(fixed "$(med "$n" 1)" 2)" "$(column "$n" 1 | spread)" \
    "$(med "$n" 2)" "$(column "$n" 2 | spread)" "$(med "$n" 3)" "$(med "$n" 4)" \
    "$(per_node "$(med "$n" 5)" "$n")" "$(per_node "$(med "$n" 6)" "$n" 0.001)"
done
printf '\nUpgrade phase (--upgrade-only), one run per cluster\n\n'
printf '| nodes | wall s | kt own CPU s | kt children CPU s |\n|---:|---:|---:|---:|\n'
for n in "${counts[@]}"; do
  read -r w s c _ <<<"${upgrade[$n]}"
  printf '| %d | %.2f | %s | %s |\n' "$n" "$w" "$s" "$c"
done

part1=$(echo "$(med 1 1) - $(med 0 1)" | bc -l)
part16=$(echo "$(med 16 1) - $(med 0 1)" | bc -l)
own_dry=$(echo "($(med 16 2) - $(med 0 2)) * 1000 / 16" | bc -l)
read -r _ up0 _ <<<"${upgrade[0]}"
read -r _ up16 _ <<<"${upgrade[16]}"
own_up=$(echo "($up16 - $up0) * 1000 / 16" | bc -l)
bytes16=$(echo "$(med 16 5) / 16" | bc -l)
goal() { printf '  %-72s %8.3f  %s\n' "$1" "$2" "$(awk "BEGIN {print ($2 $3) ? \"met\" : \"MISSED\"}")"; }
echo
echo "Goals:"
goal "16-node part / (16 x 1-node part) (<= 0.6)" "$(echo "$part16 / (16 * $part1)" | bc -l)" "<= 0.6"
goal "kt own CPU per node in the dry run, ms (<= 15)" "$own_dry" "<= 15"
goal "kt own CPU per node in the upgrade phase, ms (<= 15)" "$own_up" "<= 15"
goal "bytes per node / program size (<= 1.05)" "$(echo "$bytes16 / $tool_size" | bc -l)" "<= 1.05"
goal "program size, MB (<= 2.5)" "$(echo "$tool_size / 1000000" | bc -l)" "<= 2.5"
