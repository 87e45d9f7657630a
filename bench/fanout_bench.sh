#!/usr/bin/env bash
# Fan-out benchmark: kt-fanout-bench against `pdsh -R ssh` and `clush` on 32 OpenSSH hosts
# (tests/fixtures/sshd) in a private network namespace, for three cases: `true`, `sleep 3`,
# and `true` with 4 of the 32 hosts dropping every packet. Each figure is the median of
# REPEAT runs (default 3). Prints wall and CPU (user+sys, children included) seconds, the
# ratios kt/pdsh and kt/clush, and whether the goals hold.
#
#   bash bench/fanout_bench.sh            (uses build/bin/kt-fanout-bench)
#   KT_FANOUT_BENCH=/path/to/kt-fanout-bench REPEAT=5 bash bench/fanout_bench.sh
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
bench=${KT_FANOUT_BENCH:-$top/build/bin/kt-fanout-bench}
repeat=${REPEAT:-3}
count=32
timeout=1

[[ -x $bench ]] || { echo "build kt-fanout-bench first (cmake --build build --target kt-fanout-bench)" >&2; exit 1; }
for tool in pdsh clush sshd unshare nft; do
  command -v "$tool" >/dev/null || { echo "missing $tool (bash scripts/deps.sh)" >&2; exit 1; }
done

if [[ ${KT_BENCH_NETNS:-} != 1 ]]; then
  exec unshare -n env KT_BENCH_NETNS=1 bash "$0" "$@"
fi

state=$(mktemp -d /tmp/kt-fanout-bench.XXXXXX)
fixture="$top/tests/fixtures/sshd/hosts.sh"
trap 'bash "$fixture" stop "$state"' EXIT
bash "$fixture" start "$state" "$count"
export HOME=$state/home
unset SSH_AUTH_SOCK

hosts=$(for ((i = 1; i <= count; i++)); do printf '127.0.1.%d,' "$i"; done)
hosts=${hosts%,}
ssh_options="-F /dev/null -o UserKnownHostsFile=$HOME/.ssh/known_hosts -o GlobalKnownHostsFile=/dev/null"
ssh_options+=" -o StrictHostKeyChecking=yes -o BatchMode=yes -o ConnectTimeout=$timeout -i $HOME/.ssh/id_ed25519"

run_kt() { "$bench" --hosts "$hosts" --command "$1" --timeout "$timeout"; }
run_pdsh() { PDSH_SSH_ARGS_APPEND="$ssh_options" pdsh -R ssh -f 64 -t "$timeout" -w "$hosts" "$1"; }
run_clush() { clush -f 64 -t "$timeout" -o "$ssh_options" -w "$hosts" "$1"; }

# "wall cpu" of one run, children included.
measure() {
  local out
  out=$( { TIMEFORMAT='%R %U %S'; time "$@" >"$state/last.out" 2>&1; } 2>&1 | tail -1)
  awk '{printf "%.3f %.3f\n", $1, $2 + $3}' <<<"$out"
}

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

declare -A wall cpu
bench_case() {
  local name=$1 command=$2 tool samples
  for tool in kt pdsh clush; do
    samples=$(for ((r = 0; r < repeat; r++)); do measure "run_$tool" "$command"; done)
    wall[$name,$tool]=$(awk '{print $1}' <<<"$samples" | median)
    cpu[$name,$tool]=$(awk '{print $2}' <<<"$samples" | median)
    if [[ $tool == kt ]]; then check_kt_output "$name"; fi
  done
}

# kt-fanout-bench must have run the command everywhere it could, and failed only where told.
check_kt_output() {
  local expected_failed=0 failed
  [[ $1 == unreachable ]] && expected_failed=4
  failed=$(awk '$3 != 0' "$state/last.out" | wc -l)
  if (( $(wc -l <"$state/last.out") != count || failed != expected_failed )); then
    echo "unexpected kt-fanout-bench output for $1:" >&2
    cat "$state/last.out" >&2
    exit 1
  fi
}

bench_case true "true"
bench_case sleep3 "sleep 3"
bash "$fixture" drop "$state" 29 30 31 32
bench_case unreachable "true"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf (b > 0 ? "%.2f" : "-"), a / b}'; }

printf '\nFan-out over %d hosts, connect time limit %ss, median of %d runs (seconds)\n\n' "$count" "$timeout" "$repeat"
printf '%-12s %8s %8s %8s %8s %8s %8s %10s %10s %10s %10s\n' case kt-wall pdsh-wall clush-wall kt-cpu pdsh-cpu clush-cpu \
  wall/pdsh wall/clush cpu/pdsh cpu/clush
for name in true sleep3 unreachable; do
  printf '%-12s %8s %8s %8s %8s %8s %8s %10s %10s %10s %10s\n' "$name" \
    "${wall[$name,kt]}" "${wall[$name,pdsh]}" "${wall[$name,clush]}" \
    "${cpu[$name,kt]}" "${cpu[$name,pdsh]}" "${cpu[$name,clush]}" \
    "$(ratio "${wall[$name,kt]}" "${wall[$name,pdsh]}")" "$(ratio "${wall[$name,kt]}" "${wall[$name,clush]}")" \
    "$(ratio "${cpu[$name,kt]}" "${cpu[$name,pdsh]}")" "$(ratio "${cpu[$name,kt]}" "${cpu[$name,clush]}")"
done

goal() { printf '  %-62s %s\n' "$1" "$(awk "BEGIN {print ($2) ? \"met\" : \"MISSED\"}")"; }
echo
echo "Goals:"
for name in true sleep3 unreachable; do
  goal "wall time of kt at or below pdsh and clush ($name)" "${wall[$name,kt]} <= ${wall[$name,pdsh]} && ${wall[$name,kt]} <= ${wall[$name,clush]}"
done
goal "kt CPU for sleep 3 exceeds CPU for true by < 0.15 s" "${cpu[sleep3,kt]} - ${cpu[true,kt]} < 0.15"
goal "4 unreachable hosts add at most 1.5 s of kt wall time" "${wall[unreachable,kt]} - ${wall[true,kt]} <= 1.5"
