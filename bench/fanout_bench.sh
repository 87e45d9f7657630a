#!/usr/bin/env bash
# Fan-out benchmark: kt-fanout-bench against `pdsh -R ssh` and `clush` on OpenSSH hosts
# (tests/fixtures/sshd) in a private network namespace, for five cases: `true` on 32, 128 and
# 240 hosts, `sleep 3` on 32, and `true` on 32 of which 4 drop every packet. Each figure is
# the median of REPEAT runs (default 3). Prints wall and CPU (user+sys, children included)
# seconds, the ratios kt/pdsh and kt/clush, kt's own CPU and peak memory and their growth per
# host from 32 hosts, and whether the goals hold. Also the floor: what bare libssh costs per
# host, one host after the other (kt-ssh-floor).
#
#   bash bench/fanout_bench.sh            (uses build/bin/kt-fanout-bench)
#   KT_FANOUT_BENCH=/path/to/kt-fanout-bench REPEAT=5 bash bench/fanout_bench.sh
#   TOOLS=kt bash bench/fanout_bench.sh   (kt-fanout-bench alone: its own CPU and memory)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
bench=${KT_FANOUT_BENCH:-$top/build/bin/kt-fanout-bench}
repeat=${REPEAT:-3}
read -r -a tools <<<"${TOOLS:-kt pdsh clush}"
count=32
most=240
timeout=1

[[ -x $bench ]] || { echo "build kt-fanout-bench first (cmake --build build --target kt-fanout-bench)" >&2; exit 1; }
for tool in "${tools[@]}" sshd unshare nft; do
  [[ $tool == kt ]] && continue
  command -v "$tool" >/dev/null || { echo "missing $tool (bash scripts/deps.sh)" >&2; exit 1; }
done

if [[ ${KT_BENCH_NETNS:-} != 1 ]]; then
  exec unshare -n env KT_BENCH_NETNS=1 bash "$0" "$@"
fi

state=$(mktemp -d /tmp/kt-fanout-bench.XXXXXX)
fixture="$top/tests/fixtures/sshd/hosts.sh"
trap 'bash "$fixture" stop "$state"' EXIT
bash "$fixture" start "$state" "$most"
export HOME=$state/home
unset SSH_AUTH_SOCK

host_list() { local i list; list=$(for ((i = 1; i <= $1; i++)); do printf '127.0.1.%d,' "$i"; done); echo "${list%,}"; }
hosts=$(host_list "$count")
ssh_options="-F /dev/null -o UserKnownHostsFile=$HOME/.ssh/known_hosts -o GlobalKnownHostsFile=/dev/null"
ssh_options+=" -o StrictHostKeyChecking=yes -o BatchMode=yes -o ConnectTimeout=$timeout -i $HOME/.ssh/id_ed25519"

run_kt() { "$bench" --hosts "$hosts" --command "$1" --timeout "$timeout" --usage "$state/usage"; }
run_pdsh() { PDSH_SSH_ARGS_APPEND="$ssh_options" pdsh -R ssh -f 64 -t "$timeout" -w "$hosts" "$1"; }
run_clush() { clush -f 64 -t "$timeout" -o "$ssh_options" -w "$hosts" "$1"; }

# "wall cpu" of one run, children included.
measure() {
  local out
  out=$( { TIMEFORMAT='%R %U %S'; time "$@" >"$state/last.out" 2>&1; } 2>&1 | tail -1)
  awk '{printf "%.3f %.3f\n", $1, $2 + $3}' <<<"$out"
}

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

declare -A wall cpu own_cpu own_mem
bench_case() {
  local name=$1 command=$2 tool samples
  for tool in "${tools[@]}"; do
    samples=$(for ((r = 0; r < repeat; r++)); do
      echo "$(measure "run_$tool" "$command") $(if [[ $tool == kt ]]; then cat "$state/usage"; fi)"
      if [[ $tool == kt ]]; then check_kt_output "$name"; fi
    done)
    wall[$name,$tool]=$(awk '{print $1}' <<<"$samples" | median)
    cpu[$name,$tool]=$(awk '{print $2}' <<<"$samples" | median)
    if [[ $tool == kt ]]; then
      own_cpu[$name]=$(awk '{print $3}' <<<"$samples" | median)
      own_mem[$name]=$(awk '{print $4}' <<<"$samples" | median)
    fi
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

# The floor: bare libssh, one host after the other (kt-ssh-floor), on 32 and 240 hosts, before
# any host drops its packets.
floor=$(dirname "$bench")/kt-ssh-floor
declare -A floor_cpu floor_mem
if [[ -x $floor ]]; then
  mkdir -p "$state/known-by-host"
  while read -r name rest; do echo "$name $rest" >"$state/known-by-host/$name"; done <"$HOME/.ssh/known_hosts"
  for n in 32 240; do
    samples=$(for ((r = 0; r < repeat; r++)); do
      "$floor" --hosts "$(host_list "$n")" --known-hosts-dir "$state/known-by-host" --usage "$state/usage" >&2
      cat "$state/usage"
    done)
    floor_cpu[$n]=$(awk '{print $1}' <<<"$samples" | median)
    floor_mem[$n]=$(awk '{print $2}' <<<"$samples" | median)
  done
fi

declare -A hosts_of=([true]=32 [sleep3]=32 [unreachable]=32 [true128]=128 [true240]=240)
cases=(true sleep3 true128 true240 unreachable)
for name in "${cases[@]}"; do
  count=${hosts_of[$name]}
  hosts=$(host_list "$count")
  command=true
  [[ $name == sleep3 ]] && command="sleep 3"
  # Dropped hosts stay dropped: that case comes last.
  [[ $name == unreachable ]] && bash "$fixture" drop "$state" 29 30 31 32
  bench_case "$name" "$command"
done

# Tools left out (TOOLS) show "-".
for name in "${cases[@]}"; do
  for tool in kt pdsh clush; do
    : "${wall[$name,$tool]:=-}" "${cpu[$name,$tool]:=-}"
  done
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else printf "-"}'; }

printf '\nFan-out, connect time limit %ss, median of %d runs (seconds)\n\n' "$timeout" "$repeat"
printf '%-12s %6s %8s %9s %10s %8s %8s %9s %10s %10s %10s %10s\n' case hosts kt-wall pdsh-wall clush-wall kt-cpu \
  pdsh-cpu clush-cpu wall/pdsh wall/clush cpu/pdsh cpu/clush
for name in "${cases[@]}"; do
  printf '%-12s %6s %8s %9s %10s %8s %8s %9s %10s %10s %10s %10s\n' "$name" "${hosts_of[$name]}" \
    "${wall[$name,kt]}" "${wall[$name,pdsh]}" "${wall[$name,clush]}" \
    "${cpu[$name,kt]}" "${cpu[$name,pdsh]}" "${cpu[$name,clush]}" \
    "$(ratio "${wall[$name,kt]}" "${wall[$name,pdsh]}")" "$(ratio "${wall[$name,kt]}" "${wall[$name,clush]}")" \
    "$(ratio "${cpu[$name,kt]}" "${cpu[$name,pdsh]}")" "$(ratio "${cpu[$name,kt]}" "${cpu[$name,clush]}")"
done

# Growth per host between two cases of `true`: (figure at b - figure at a) / (hosts b - hosts a).
per_host() { awk -v a="$1" -v b="$2" -v n="$3" -v m="$4" -v f="$5" 'BEGIN {printf "%.3f", (b - a) * f / (m - n)}'; }
cpu_step1=$(per_host "${own_cpu[true]}" "${own_cpu[true128]}" 32 128 1000)
cpu_step2=$(per_host "${own_cpu[true128]}" "${own_cpu[true240]}" 128 240 1000)
mem_step1=$(per_host "${own_mem[true]}" "${own_mem[true128]}" 32 128 1)
mem_step2=$(per_host "${own_mem[true128]}" "${own_mem[true240]}" 128 240 1)
printf '\nkt-fanout-bench on its own (`true`): CPU (user+sys) and peak resident memory\n\n'
printf '%6s %10s %12s %16s %18s\n' hosts cpu-s peak-KiB "cpu/host-ms" "peak/host-KiB"
printf '%6s %10s %12s %16s %18s\n' 32 "${own_cpu[true]}" "${own_mem[true]}" - -
printf '%6s %10s %12s %16s %18s\n' 128 "${own_cpu[true128]}" "${own_mem[true128]}" "$(per_host "${own_cpu[true]}" "${own_cpu[true128]}" 32 128 1000)" "$(per_host "${own_mem[true]}" "${own_mem[true128]}" 32 128 1)"
printf '%6s %10s %12s %16s %18s\n' 240 "${own_cpu[true240]}" "${own_mem[true240]}" "$(per_host "${own_cpu[true]}" "${own_cpu[true240]}" 32 240 1000)" "$(per_host "${own_mem[true]}" "${own_mem[true240]}" 32 240 1)"
printf '%6s %10s %12s %16s %18s\n' "128-240" - - "$cpu_step2" "$mem_step2"
echo "(per host: growth from 32 hosts; 128-240: growth from 128 to 240 hosts)"
if [[ -n ${floor_cpu[32]:-} ]]; then
  printf '%6s %10s %12s %16s %18s   <- bare libssh, one host after the other (kt-ssh-floor)\n' 240 \
    "${floor_cpu[240]}" "${floor_mem[240]}" "$(per_host "${floor_cpu[32]}" "${floor_cpu[240]}" 32 240 1000)" \
    "$(per_host "${floor_mem[32]}" "${floor_mem[240]}" 32 240 1)"
fi

goal() { printf '  %-70s %s\n' "$1" "$(awk "BEGIN {print ($2) ? \"met\" : \"MISSED\"}")"; }
echo
echo "Goals:"
for name in "${cases[@]}"; do
  [[ ${wall[$name,pdsh]} == - || ${wall[$name,clush]} == - ]] && continue
  goal "wall time of kt at or below pdsh and clush ($name)" "${wall[$name,kt]} <= ${wall[$name,pdsh]} && ${wall[$name,kt]} <= ${wall[$name,clush]}"
done
goal "kt CPU for sleep 3 exceeds CPU for true by < 0.15 s" "${cpu[sleep3,kt]} - ${cpu[true,kt]} < 0.15"
goal "4 unreachable hosts add at most 1.5 s of kt wall time" "${wall[unreachable,kt]} - ${wall[true,kt]} <= 1.5"
for n in 128 240; do
  goal "kt CPU per host from 32 to $n hosts at most 0.5 ms" "$(per_host "${own_cpu[true]}" "${own_cpu[true$n]}" 32 "$n" 1000) <= 0.5"
  goal "kt peak memory per host from 32 to $n hosts at most 30 KiB" "$(per_host "${own_mem[true]}" "${own_mem[true$n]}" 32 "$n" 1) <= 30"
done
# Linear growth: the second step per host within the first step's, or within the goal, plus noise.
goal "kt CPU per host from 128 to 240 no more than from 32 to 128 (+0.1 ms)" "$cpu_step2 <= ($cpu_step1 > 0.5 ? $cpu_step1 : 0.5) + 0.1"
goal "kt memory per host from 128 to 240 no more than from 32 to 128 (+5 KiB)" "$mem_step2 <= ($mem_step1 > 30 ? $mem_step1 : 30) + 5"
