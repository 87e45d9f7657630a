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
# Upgrade phase: one unmeasured upgrade per cluster (the server node reaches the release), then
# REPEAT samples alternately, each with the nodes put back at the installed release
# (tests/fixtures/cluster/reset.sh) and `--upgrade-only` on the report of a fresh dry run; the
# same figures, kt-upgrade's children being DNF and systemd on the server. Every node is
# checked to be at the release afterwards.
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
release=2.24.05-12   # boot.sh's default release in the store and the node repository
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

# The nodes stop by themselves as well when this script goes away, killed or not (--owner).
for n in "${counts[@]}"; do
  bash tests/fixtures/cluster/boot.sh "$name-$n" --nodes "$n" --no-missing-node --work "$work/cluster-$n" \
    --tool-rpm "$package" --server-arg --copy --server-arg "$probe:/usr/lib/kt-rusage-probe.so" -- --owner $$ >/dev/null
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
  # A file an earlier sample left would pass for this one's when the probe writes none.
  in_head "$name-$n" rm -f /tmp/kt-bench-rusage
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

# The upgrade phase: one unmeasured upgrade per cluster first, so that the server node is at
# the release in every sample; then REPEAT samples alternately, each on nodes put back at the
# installed release (reset.sh) and from the report of a fresh dry run.
upgrade_run() {  # N: prints "wall self children maxrss bytes usec"
  local n=$1 report bytes usec line
  bash tests/fixtures/cluster/reset.sh "$name-$n" >&2 || exit 1
  in_head "$name-$n" /usr/sbin/kt-upgrade --json --dry-run --skip-download -y >"$work/dry.json"
  report=$(python3 -c 'import json, sys
for line in open(sys.argv[1]):
    try: event = json.loads(line)
    except ValueError: continue
    if isinstance(event, dict) and event.get("file"): print(event["file"])' "$work/dry.json" | tail -1)
  [[ -n $report ]] || { echo "no report file on $n nodes" >&2; exit 1; }
  bytes=$(node_bytes "$n") usec=$(node_usec "$n")
  line=$(kt_run "$n" --upgrade-only "$report" -y)
  bytes=$(($(node_bytes "$n") - bytes)) usec=$(($(node_usec "$n") - usec))
  # Every node must be at the release afterwards.
  local node
  for node in $(nodes_of "$n"); do
    bash tests/fixtures/sysns/run.sh "$node" rpm -q --qf '%{VERSION}-%{RELEASE}\n' kestrune-client |
      grep -q "^$release\." || { echo "$node was not upgraded" >&2; cat "$work/out" >&2; exit 1; }
  done
  echo "$line $bytes $usec"
}
for n in "${counts[@]}"; do upgrade_run "$n" >/dev/null; done
declare -A upgrades
for ((r = 0; r < repeat; r++)); do
  for n in "${counts[@]}"; do upgrades[$n]+="$(upgrade_run "$n")"$'\n'; done
done

# Column K of the samples in $2 for cluster N: median, and "min-max".
column() { local -n set=$3; awk -v k="$2" 'NF {print $k}' <<<"${set[$1]}"; }
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
spread() { sort -g | awk -v d="$1" 'NR == 1 {a = $1} {b = $1} END {printf "%.*f-%.*f", d, a, d, b}'; }
med() { column "$1" "$2" "$3" | median; }
per_node() { awk -v v="$1" -v n="$2" -v f="${3:-1}" 'BEGIN {if (n > 0) printf "%.1f", v * f / n; else printf "-"}'; }
fixed() { awk -v v="$1" -v d="${2:-3}" 'BEGIN {printf "%.*f", d, v}'; }
table() {  # SAMPLES-ARRAY-NAME
  printf '| nodes | wall s | kt own CPU s | kt children CPU s | max RSS KiB | bytes per node | node CPU ms per node |\n'
  printf '|---:|---:|---:|---:|---:|---:|---:|\n'
  local n
  for n in "${counts[@]}"; do
    printf '| %d | %s (%s) | %s (%s) | %s | %s | %s | %s |\n' "$n" \
      "$(fixed "$(med "$n" 1 "$1")" 2)" "$(column "$n" 1 "$1" | spread 2)" \
      "$(fixed "$(med "$n" 2 "$1")" 4)" "$(column "$n" 2 "$1" | spread 4)" \
      "$(fixed "$(med "$n" 3 "$1")" 4)" "$(med "$n" 4 "$1")" \
      "$(per_node "$(med "$n" 5 "$1")" "$n")" "$(per_node "$(med "$n" 6 "$1")" "$n" 0.001)"
  done
}

echo
echo "Load average before the clusters booted: $load_start; at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "The program pushed: $tool_size bytes"
printf '\nDry run (--dry-run --skip-download -y), median of %d samples per cluster (spread min-max)\n\n' "$repeat"
table samples
printf '\nUpgrade phase (--upgrade-only REPORT -y), median of %d samples per cluster (spread min-max)\n\n' "$repeat"
table upgrades

part1=$(echo "$(med 1 1 samples) - $(med 0 1 samples)" | bc -l)
part16=$(echo "$(med 16 1 samples) - $(med 0 1 samples)" | bc -l)
own_dry=$(echo "($(med 16 2 samples) - $(med 0 2 samples)) * 1000 / 16" | bc -l)
own_up=$(echo "($(med 16 2 upgrades) - $(med 0 2 upgrades)) * 1000 / 16" | bc -l)
bytes16=$(echo "$(med 16 5 samples) / 16" | bc -l)
bytes16_up=$(echo "$(med 16 5 upgrades) / 16" | bc -l)
goal() { printf '  %-72s %8.3f  %s\n' "$1" "$2" "$(awk "BEGIN {print ($2 $3) ? \"met\" : \"MISSED\"}")"; }
echo
echo "Goals:"
goal "16-node part / (16 x 1-node part) of the dry run (<= 0.6)" "$(echo "$part16 / (16 * $part1)" | bc -l)" "<= 0.6"
goal "kt own CPU per node in the dry run, ms (<= 15)" "$own_dry" "<= 15"
goal "kt own CPU per node in the upgrade phase, ms (<= 15)" "$own_up" "<= 15"
goal "bytes per node / program size, dry run (<= 1.05)" "$(echo "$bytes16 / $tool_size" | bc -l)" "<= 1.05"
goal "program size, MB (<= 2.5)" "$(echo "$tool_size / 1000000" | bc -l)" "<= 2.5"
echo "  (the upgrade phase sent $(fixed "$(echo "$bytes16_up / $tool_size" | bc -l) " 3) x the program's size per node: the push again, and DNF's packages)"
