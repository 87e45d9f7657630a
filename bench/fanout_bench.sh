#!/usr/bin/env bash
# Fan-out benchmark: kt-fanout-bench against `pdsh -R ssh`, `clush` and bare libssh on OpenSSH
# hosts (tests/fixtures/sshd, 16 addresses per sshd) in a private network namespace.
#
# Cases (CASES):
#   scale        kt and the floors at SIZES hosts (default 32 240 1000 2000) back to back, in
#                an order that turns by one each round, so that the load the large runs leave
#                does not always fall on the same size; the growth per host comes from here. The serial floor runs up to 240
#                hosts, the crypto floor once a round.
#   instructions kt at each of SIZES under callgrind (valgrind), once each: the instructions
#                it executes in user space, libraries included, which neither the machine's
#                load nor its caches change; the growth per host without the machine's noise
#   admission    kt at ADMISSION_HOSTS (default 1000) with each bound of ADMISSION_BOUNDS on the
#                logins in flight (default "16 32 64 128 256 none"), the bounds in turn within
#                each round: how the default bound was chosen (not run by default)
#   starved      kt against STARVED_HOSTS (default: the largest of SIZES) with the client in a
#                cpu cgroup held to QUOTA ("5000 100000": 5 % of a core)
#   true         `echo ok` on 32 hosts, with OpenSSH's own client as the anchors
#   sleep3       `sleep 3; echo ok` on 32
#   true128      `echo ok` on 128 (not run by default)
#   true240      `echo ok` on 240
#   unreachable  `echo ok` on 32 of which 4 drop every packet
# The last four compare kt with the peers, alternating run by run:
#   kt               kt-fanout-bench (every host started at once, 64 logging in at a time)
#   pdsh, pdsh-all   pdsh -R ssh at its default fan-out (32), and at the host count (where
#                    that is more)
#   clush, clush-all clush at its default fan-out (64, /etc/clustershell/clush.conf), and at
#                    the host count (where that is more)
#   *-curve          the same with `-o KexAlgorithms=curve25519-sha256`, kt's key exchange
#   ssh-default      OpenSSH's client, one login after the other, default key exchange (true)
#   ssh-curve        the same with curve25519-sha256 (true)
# The floors (scale): floor-serial (kt-ssh-floor, bare libssh, one host after the other),
# floor-concurrent (kt-ssh-floor-concurrent, every host at once in one loop) and floor-crypto
# (kt-crypto-floor, one login's client cryptography with OpenSSL).
#
# Every contender's output is checked: each reachable host printed "ok" once and each dropped
# host failed. Each figure is the median of REPEAT runs (default 3), with the spread (min-max).
#
#   bash bench/fanout_bench.sh            (uses build/bin/kt-fanout-bench and the floors)
#   KT_FANOUT_BENCH=/path/to/kt-fanout-bench REPEAT=5 bash bench/fanout_bench.sh
#   CASES="scale starved" SIZES="32 240 1000" bash bench/fanout_bench.sh
#   CASES="true true240" TOOLS="kt pdsh-curve clush-curve" bash bench/fanout_bench.sh
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
bench=${KT_FANOUT_BENCH:-$top/build/bin/kt-fanout-bench}
bin=$(dirname "$bench")
repeat=${REPEAT:-3}
all_tools="kt floor-serial floor-concurrent floor-crypto pdsh pdsh-curve pdsh-all pdsh-all-curve clush clush-curve"
all_tools+=" clush-all clush-all-curve ssh-default ssh-curve"
read -r -a tools <<<"${TOOLS:-$all_tools}"
read -r -a cases <<<"${CASES:-scale instructions starved true sleep3 true240 unreachable}"
read -r -a sizes <<<"${SIZES:-32 240 1000 2000}"
starved_hosts=${STARVED_HOSTS:-${sizes[-1]}}
quota=${QUOTA:-5000 100000}
serial_most=240
per_server=16
timeout=1

for program in kt-fanout-bench kt-ssh-floor kt-ssh-floor-concurrent kt-crypto-floor; do
  [[ -x $bin/$program ]] || {
    echo "build the programs first (bash scripts/build.sh --target kt-fanout-bench kt-ssh-floor" \
      "kt-ssh-floor-concurrent kt-crypto-floor)" >&2
    exit 1
  }
done
for tool in pdsh clush ssh sshd unshare nft; do
  command -v "$tool" >/dev/null || { echo "missing $tool (bash scripts/deps.sh)" >&2; exit 1; }
done
((${#sizes[@]} >= 2)) || { echo "SIZES needs two sizes or more" >&2; exit 1; }

has() { local x=$1; shift; [[ " $* " == *" $x "* ]]; }
has_tool() { has "$1" "${tools[@]}"; }

if [[ ${KT_BENCH_NETNS:-} != 1 ]]; then
  exec unshare -n env KT_BENCH_NETNS=1 bash "$0" "$@"
fi

admission_hosts=${ADMISSION_HOSTS:-1000}
read -r -a bounds <<<"${ADMISSION_BOUNDS:-16 32 64 128 256 none}"
declare -A hosts_of=([true]=32 [sleep3]=32 [unreachable]=32 [true128]=128 [true240]=240 [starved]=$starved_hosts
  [admission]=$admission_hosts)
most=0
for name in "${cases[@]}"; do
  if [[ $name == scale || $name == instructions ]]; then
    for n in "${sizes[@]}"; do ((n > most)) && most=$n; done
  else
    [[ -n ${hosts_of[$name]:-} ]] || { echo "unknown case $name" >&2; exit 1; }
    ((hosts_of[$name] > most)) && most=${hosts_of[$name]}
  fi
done

state=$(mktemp -d /tmp/kt-fanout-bench.XXXXXX)
fixture="$top/tests/fixtures/sshd/hosts.sh"
cgroup=
cleanup() {
  bash "$fixture" stop "$state"
  [[ -n $cgroup && -d $cgroup ]] && rmdir "$cgroup" 2>/dev/null
  true
}
trap cleanup EXIT
echo "starting $most hosts ($per_server addresses per sshd)" >&2
bash "$fixture" start "$state" "$most" "$per_server" >/dev/null
export HOME=$state/home
unset SSH_AUTH_SOCK
mapfile -t addresses < <(bash "$fixture" addresses "$most")
servers=$(cat "$state"/host*/pid | paste -sd,)  # the sshd servers, each serving PER hosts

host_list() { local IFS=,; echo "${addresses[*]:0:$1}"; }
ssh_options="-F /dev/null -o UserKnownHostsFile=$HOME/.ssh/known_hosts -o GlobalKnownHostsFile=/dev/null"
ssh_options+=" -o StrictHostKeyChecking=yes -o BatchMode=yes -o ConnectTimeout=$timeout -i $HOME/.ssh/id_ed25519"
curve="-o KexAlgorithms=curve25519-sha256"

# The cgroup that holds the starved client: cgroup v2's cpu.max where the root hands the cpu
# controller to its children, else v1's CFS quota. None: the starved case is not measured
# (the machine's cgroup setup is left as it is).
make_cgroup() {
  local name="kt-fanout-starved.$$"
  if grep -qw cpu /sys/fs/cgroup/cgroup.subtree_control 2>/dev/null; then
    cgroup=/sys/fs/cgroup/$name
    mkdir "$cgroup" && echo "$quota" >"$cgroup/cpu.max"
  elif [[ -w /sys/fs/cgroup/cpu/cgroup.procs ]]; then
    cgroup=/sys/fs/cgroup/cpu/$name
    mkdir "$cgroup"
    echo "${quota#* }" >"$cgroup/cpu.cfs_period_us"
    echo "${quota% *}" >"$cgroup/cpu.cfs_quota_us"
  else
    echo "no cpu cgroup to hold the client: the starved case is not measured" >&2
    return 1
  fi
}

# Each runner takes the host count and the command.
run_kt() { "$bench" --hosts "$(host_list "$1")" --command "$2" --timeout "$timeout" --usage "$state/usage" --verbose; }
bound=none
run_kt-bound() {
  local limit=$bound
  [[ $limit == none ]] && limit=1000000
  "$bench" --hosts "$(host_list "$1")" --command "$2" --timeout "$timeout" --handshakes "$limit" \
    --usage "$state/usage" --verbose
}
run_kt-starved() {
  sh -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' sh "$cgroup" \
    "$bench" --hosts "$(host_list "$1")" --command "$2" --timeout "$timeout" --usage "$state/usage" --verbose
}
run_floor-serial() {
  "$bin/kt-ssh-floor" --hosts "$(host_list "$1")" --known-hosts "$HOME/.ssh/known_hosts" --command "$2" \
    --usage "$state/usage"
}
run_floor-concurrent() {
  "$bin/kt-ssh-floor-concurrent" --hosts "$(host_list "$1")" --known-hosts "$HOME/.ssh/known_hosts" \
    --command "$2" --timeout "$timeout" --usage "$state/usage"
}
run_pdsh() { PDSH_SSH_ARGS_APPEND="$ssh_options" pdsh -R ssh -t "$timeout" -w "$(host_list "$1")" "$2"; }
run_pdsh-curve() { PDSH_SSH_ARGS_APPEND="$ssh_options $curve" pdsh -R ssh -t "$timeout" -w "$(host_list "$1")" "$2"; }
run_pdsh-all() { PDSH_SSH_ARGS_APPEND="$ssh_options" pdsh -R ssh -f "$1" -t "$timeout" -w "$(host_list "$1")" "$2"; }
run_pdsh-all-curve() {
  PDSH_SSH_ARGS_APPEND="$ssh_options $curve" pdsh -R ssh -f "$1" -t "$timeout" -w "$(host_list "$1")" "$2"
}
run_clush() { clush -t "$timeout" -o "$ssh_options" -w "$(host_list "$1")" "$2"; }
run_clush-curve() { clush -t "$timeout" -o "$ssh_options $curve" -w "$(host_list "$1")" "$2"; }
run_clush-all() { clush -f "$1" -t "$timeout" -o "$ssh_options" -w "$(host_list "$1")" "$2"; }
run_clush-all-curve() { clush -f "$1" -t "$timeout" -o "$ssh_options $curve" -w "$(host_list "$1")" "$2"; }
run_ssh() {
  local i
  for ((i = 0; i < $2; i++)); do
    # shellcheck disable=SC2086,SC2029  # options split on purpose; the command runs remotely
    echo "${addresses[i]}: $(ssh $ssh_options $1 "root@${addresses[i]}" "$3")" || true
  done
}
run_ssh-default() { run_ssh "" "$@"; }
run_ssh-curve() { run_ssh "$curve" "$@"; }

# "wall cpu" of one run, children included; its output in last.out, its errors in last.err.
measure() {
  local out
  out=$( { TIMEFORMAT='%R %U %S'; time "$@" >"$state/last.out" 2>"$state/last.err"; } 2>&1 | tail -1)
  awk '{printf "%.3f %.3f\n", $1, $2 + $3}' <<<"$out"
}

# How many of the first HOSTS hosts printed "ok" once and nothing else (for kt and the floors:
# exit status 0, no error, one line, "ok"), counting the DROPPED ones apart: "reachable dropped".
count_ok() {
  local tool=$1 hosts=$2 dropped=$3
  case $tool in
    kt* | floor-*)
      awk -v d="$dropped" 'BEGIN {n = split(d, a, " "); for (i = 1; i <= n; i++) drop[a[i]] = 1}
        /^[0-9]/ && $2 == 0 && $3 == 0 && $4 == 1 && $5 == "ok" && NF == 5 {if ($1 in drop) x++; else r++}
        END {print r + 0, x + 0}' "$state/last.out" ;;
    *)
      awk -v d="$dropped" 'BEGIN {n = split(d, a, " "); for (i = 1; i <= n; i++) drop[a[i]] = 1}
        {host = $1; sub(/:$/, "", host); lines[host]++; if ($0 == host ": ok") ok[host]++}
        END {for (h in ok) if (ok[h] == 1 && lines[h] == 1) {if (h in drop) x++; else r++}; print r + 0, x + 0}' \
        "$state/last.out" ;;
  esac
}

# The errors of the last run, most frequent first, host addresses left out.
error_summary() {
  local tool=$1
  { if [[ $tool == kt* ]]; then sed -n 's/^  //p' "$state/last.out"; else cat "$state/last.err"; fi; } |
    sed -E 's/127\.0\.[0-9]+\.[0-9]+/HOST/g' | sort | uniq -c | sort -rn | head -3 |
    awk '{$1 = $1 " x"; print "      " $0}'
}

# Checks the last run; prints "ok failed" (failed: hosts that should have printed "ok" and did
# not, plus dropped hosts that did). A wrong run is reported with its errors.
check_output() {
  local tool=$1 hosts=$2 dropped_list=$3 ndropped reach drop failed
  ndropped=$(wc -w <<<"$dropped_list")
  read -r reach drop < <(count_ok "$tool" "$hosts" "$dropped_list")
  failed=$((hosts - ndropped - reach + drop))
  if ((failed != 0)); then
    echo "unexpected output of $tool on $hosts hosts ($ndropped dropped): $reach ok, $failed failed" >&2
    error_summary "$tool" >&2
  fi
  echo "$reach $failed"
}

median() { sort -n | awk '{v[NR] = $1} END {if (NR) print v[int((NR + 1) / 2)]; else print "-"}'; }
spread() { sort -n | awk 'NR == 1 {a = $1} {b = $1} END {printf "%s-%s", a, b}'; }
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
load1() { cut -d' ' -f1 /proc/loadavg; }

# samples[KEY,tool]: one line per run, "wall cpu own-cpu own-peak load1-at-start".
# wrong[KEY,tool]: runs whose output was wrong; failures[KEY,tool]: failed hosts per run.
declare -A samples wrong failures load_before load_after
declare -a run_log

# Waits until the servers hold no session of an earlier run: a contender that leaves logins
# half done (the concurrent floor at 2,000 hosts) leaves sshd processes that would burn the
# next run's CPU. At most 3 minutes (sshd's LoginGraceTime is 2 minutes).
settle() {
  local waited=0
  while pgrep -P "$servers" >/dev/null && ((waited < 180)); do
    sleep 1
    waited=$((waited + 1))
  done
  ((waited < 2)) || echo "(waited ${waited} s for the servers' sessions of the last run to end)" >&2
}

# One run of TOOL on HOSTS hosts under KEY; RUNNER is the function that runs it.
one_run() {
  local key=$1 tool=$2 runner=$3 hosts=$4 command=$5 dropped=$6 start_load line ok failed
  settle
  start_load=$(load1)
  rm -f "$state/usage"
  line=$(measure "$runner" "$hosts" "$command")
  if [[ $tool == kt* || $tool == floor-* ]]; then
    if [[ -s $state/usage ]]; then line+=" $(cat "$state/usage")"; else line+=" - -"; fi
  else
    line+=" - -"
  fi
  line+=" $start_load"
  read -r ok failed < <(check_output "$tool" "$hosts" "$dropped")
  ((failed == 0)) || wrong[$key,$tool]=$((${wrong[$key,$tool]:-0} + 1))
  failures[$key,$tool]+="${failures[$key,$tool]:+,}$failed"
  samples[$key,$tool]+="$line"$'\n'
  local text
  text=$(printf '%-12s %-16s %5d hosts: %5d ok, %4d failed   wall %7.2f s   load %s' "$key" "$tool" "$hosts" \
    "$ok" "$failed" "$(cut -d' ' -f1 <<<"$line")" "$start_load")
  run_log+=("$text")
  echo "$text" >&2
}

# Median of field F of KEY,TOOL's runs; "-" where not run or a run gave the wrong output.
fig() {
  local key=$1 tool=$2 f=$3
  [[ -n ${samples[$key,$tool]:-} && -z ${wrong[$key,$tool]:-} ]] || { echo -; return; }
  awk -v f="$f" 'NF && $f != "-" {print $f}' <<<"${samples[$key,$tool]}" | median
}
# The same, whatever the output.
raw_fig() {
  local key=$1 tool=$2 f=$3
  [[ -n ${samples[$key,$tool]:-} ]] || { echo -; return; }
  awk -v f="$f" 'NF && $f != "-" {print $f}' <<<"${samples[$key,$tool]}" | median
}
fig_spread() { awk -v f="$3" 'NF && $f != "-" {print $f}' <<<"${samples[$1,$2]}" | spread; }

# ---- the scale block ----------------------------------------------------------------------
crypto_runs=()
scale_tools() {
  local n=$1 tool
  for tool in kt floor-concurrent floor-serial; do
    has_tool "$tool" || continue
    [[ $tool == floor-serial ]] && ((n > serial_most)) && continue
    echo "$tool"
  done
}
run_scale() {
  local r i n tool
  load_before[scale]=$(loadavg)
  for ((r = 0; r < repeat; r++)); do
    for ((i = 0; i < ${#sizes[@]}; i++)); do
      n=${sizes[(i + r) % ${#sizes[@]}]}
      for tool in $(scale_tools "$n"); do one_run "scale$n" "$tool" "run_$tool" "$n" "echo ok" ""; done
    done
    if has_tool floor-crypto; then
      crypto_runs+=("$("$bin/kt-crypto-floor" --logins 2000)")
      echo "floor-crypto: ${crypto_runs[-1]}" >&2
    fi
  done
  load_after[scale]=$(loadavg)
}

# instructions[N]: kt's user-space instructions at N hosts; instruction_failures[N]: its failed hosts.
declare -A instructions=() instruction_failures=()
run_instructions() {
  local n ok failed
  command -v valgrind >/dev/null || { echo "no valgrind: the instructions case is not measured" >&2; return 0; }
  for n in "${sizes[@]}"; do
    settle
    valgrind --tool=callgrind --callgrind-out-file="$state/callgrind.$n" "$bench" --hosts "$(host_list "$n")" \
      --command "echo ok" --timeout "$timeout" --verbose >"$state/last.out" 2>"$state/last.err"
    read -r ok failed < <(check_output kt "$n" "")
    instructions[$n]=$(awk '$1 == "summary:" {print $2}' "$state/callgrind.$n")
    instruction_failures[$n]=$failed
    printf '%-12s %-16s %5d hosts: %5d ok, %4d failed   %s instructions\n' instructions kt "$n" "$ok" "$failed" \
      "${instructions[$n]}" >&2
  done
}

run_starved() {
  local r
  make_cgroup || return 0
  load_before[starved]=$(loadavg)
  for ((r = 0; r < repeat; r++)); do
    one_run starved kt-starved run_kt-starved "$starved_hosts" "echo ok" ""
  done
  load_after[starved]=$(loadavg)
}

run_admission() {
  local r i
  load_before[admission]=$(loadavg)
  for ((r = 0; r < repeat; r++)); do
    for ((i = 0; i < ${#bounds[@]}; i++)); do
      bound=${bounds[(i + r) % ${#bounds[@]}]}
      one_run "admission$bound" kt-bound run_kt-bound "$admission_hosts" "echo ok" ""
    done
  done
  load_after[admission]=$(loadavg)
}

# ---- the comparison cases -----------------------------------------------------------------
# The "-all" rows only where the host count exceeds the peer's default fan-out: below it they
# run the very same command as the default row.
applies() {
  local tool=$1 name=$2
  case $tool in
    floor-*) return 1 ;;
    ssh-*) [[ $name == true ]] ;;
    pdsh-all*) ((hosts_of[$name] > 32)) ;;
    clush-all*) ((hosts_of[$name] > 64)) ;;
    *) return 0 ;;
  esac
}

run_case() {
  local name=$1 count command="echo ok" dropped="" r tool
  count=${hosts_of[$name]}
  [[ $name == sleep3 ]] && command="sleep 3; echo ok"
  if [[ $name == unreachable ]]; then
    bash "$fixture" drop "$state" 29 30 31 32
    dropped="${addresses[*]:28:4}"
  fi
  load_before[$name]=$(loadavg)
  for ((r = 0; r < repeat; r++)); do
    for tool in "${tools[@]}"; do
      applies "$tool" "$name" || continue
      one_run "$name" "$tool" "run_$tool" "$count" "$command" "$dropped"
    done
  done
  load_after[$name]=$(loadavg)
  [[ $name == unreachable ]] && bash "$fixture" undrop "$state"
  true
}

for name in "${cases[@]}"; do
  case $name in
    scale) run_scale ;;
    instructions) run_instructions ;;
    starved) run_starved ;;
    admission) run_admission ;;
    *) run_case "$name" ;;
  esac
done

# ---- the report ---------------------------------------------------------------------------
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (a != "-" && b != "-" && b > 0) printf "%.2f", a / b; else printf "-"}'; }
# Growth per host between two sizes: (figure at b - figure at a) / (hosts b - hosts a) x f.
per_host() {
  awk -v a="$1" -v b="$2" -v n="$3" -v m="$4" -v f="$5" \
    'BEGIN {if (a == "-" || b == "-" || m == n) print "-"; else printf "%.3f", (b - a) * f / (m - n)}'
}

echo
echo "Runs, in the order they ran (every host's output checked for \"ok\"; load: 1-minute load"
echo "average at the run's start)"
echo
printf '%s\n' "${run_log[@]}"

comparison=()
for name in "${cases[@]}"; do
  [[ $name == scale || $name == instructions || $name == starved || $name == admission ]] || comparison+=("$name")
done
if ((${#comparison[@]})); then
  printf '\nFan-out, connect time limit %ss, median of %d runs alternated by contender (seconds;\n' "$timeout" "$repeat"
  printf 'wall and CPU of the whole command, children included; spread of CPU min-max)\n'
  for name in "${comparison[@]}"; do
    printf '\n%s on %s hosts   load average before: %s   after: %s\n' "$name" "${hosts_of[$name]}" \
      "${load_before[$name]}" "${load_after[$name]}"
    printf '  %-16s %8s %8s %16s %9s %13s\n' contender wall cpu "cpu spread" "kt/wall" "output wrong"
    for tool in "${tools[@]}"; do
      [[ -n ${samples[$name,$tool]:-} ]] || continue
      printf '  %-16s %8s %8s %16s %9s %13s\n' "$tool" "$(raw_fig "$name" "$tool" 1)" "$(raw_fig "$name" "$tool" 2)" \
        "$(fig_spread "$name" "$tool" 2)" "$(ratio "$(fig "$name" kt 1)" "$(raw_fig "$name" "$tool" 1)")" \
        "${wrong[$name,$tool]:-0}/$repeat"
    done
  done
fi

if has scale "${cases[@]}"; then
  printf '\nScale: kt and the floors at %s hosts back to back, the sizes in turn within each of %d\n' \
    "${sizes[*]}" "$repeat"
  printf 'rounds. Load average before: %s   after: %s\n' "${load_before[scale]}" "${load_after[scale]}"
  printf 'Own CPU (user+sys, getrusage) and peak resident memory of each program, median (spread);\n'
  printf 'failed hosts per run; 1-minute load average at the runs'"'"' starts, median (min-max)\n\n'
  printf '  %-16s %6s %8s %10s %16s %10s %12s %16s\n' tool hosts wall cpu-s "cpu spread" peak-KiB failed load
  for tool in kt floor-concurrent floor-serial; do
    for n in "${sizes[@]}"; do
      [[ -n ${samples[scale$n,$tool]:-} ]] || continue
      printf '  %-16s %6s %8s %10s %16s %10s %12s %16s\n' "$tool" "$n" "$(raw_fig "scale$n" "$tool" 1)" \
        "$(raw_fig "scale$n" "$tool" 3)" "$(fig_spread "scale$n" "$tool" 3)" "$(raw_fig "scale$n" "$tool" 4)" \
        "${failures[scale$n,$tool]}" "$(raw_fig "scale$n" "$tool" 5) ($(fig_spread "scale$n" "$tool" 5))"
    done
  done
  printf '\nGrowth per host between consecutive sizes (CPU ms, peak KiB; "-" where a run of either\n'
  printf 'size had a failed host)\n\n'
  printf '  %-16s %14s %12s %14s\n' tool from-to cpu/host-ms peak/host-KiB
  for tool in kt floor-concurrent floor-serial; do
    for ((i = 1; i < ${#sizes[@]}; i++)); do
      a=${sizes[i - 1]} b=${sizes[i]}
      [[ -n ${samples[scale$a,$tool]:-} && -n ${samples[scale$b,$tool]:-} ]] || continue
      printf '  %-16s %14s %12s %14s\n' "$tool" "$a-$b" \
        "$(per_host "$(fig "scale$a" "$tool" 3)" "$(fig "scale$b" "$tool" 3)" "$a" "$b" 1000)" \
        "$(per_host "$(fig "scale$a" "$tool" 4)" "$(fig "scale$b" "$tool" 4)" "$a" "$b" 1)"
    done
  done
fi

if ((${#instructions[@]})); then
  printf '\nInstructions: kt under callgrind, user-space instructions of the whole process (libraries\n'
  printf 'included), one run per size, with its failed hosts\n\n'
  for n in "${sizes[@]}"; do
    [[ -n ${instructions[$n]:-} ]] && printf '  %6s hosts %16s  (%s failed)\n' "$n" "${instructions[$n]}" "${instruction_failures[$n]}"
  done
  printf '\nGrowth per host (million instructions; "-" where a run had a failed host)\n'
  instructions_per_host() {
    if [[ -z ${instructions[$1]:-} || -z ${instructions[$2]:-} || ${instruction_failures[$1]} != 0 ||
      ${instruction_failures[$2]} != 0 ]]; then echo -; return; fi
    per_host "${instructions[$1]}" "${instructions[$2]}" "$1" "$2" 0.000001
  }
  for ((i = 1; i < ${#sizes[@]}; i++)); do
    printf '  %14s %10s\n' "${sizes[i - 1]}-${sizes[i]}" "$(instructions_per_host "${sizes[i - 1]}" "${sizes[i]}")"
  done
  if ((${#sizes[@]} >= 3)); then
    ins_low=$(instructions_per_host "${sizes[0]}" "${sizes[1]}")
    ins_high=$(instructions_per_host "${sizes[1]}" "${sizes[-1]}")
    printf '  %14s %10s   (%s x that from %s to %s)\n' "${sizes[1]}-${sizes[-1]}" "$ins_high" "$(ratio "$ins_high" "$ins_low")" \
      "${sizes[0]}" "${sizes[1]}"
  fi
fi

crypto=-
if ((${#crypto_runs[@]})); then
  crypto=$(printf '%s\n' "${crypto_runs[@]}" | awk '{print $1}' | median)
  printf '\nCrypto floor (kt-crypto-floor, 2000 logins a run, median of %d): %s ms of CPU per login\n' \
    "${#crypto_runs[@]}" "$crypto"
  printf '  %s\n' "${crypto_runs[@]}"
fi

if has admission "${cases[@]}"; then
  printf '\nAdmission: kt at %s hosts with each bound on the logins in flight, %d rounds, the bounds in\n' \
    "$admission_hosts" "$repeat"
  printf 'turn. Load average before: %s   after: %s. Median (spread); failed hosts per run\n\n' \
    "${load_before[admission]}" "${load_after[admission]}"
  printf '  %-8s %8s %16s %10s %16s %10s %12s\n' bound wall "wall spread" cpu-s "cpu spread" peak-KiB failed
  for b in "${bounds[@]}"; do
    printf '  %-8s %8s %16s %10s %16s %10s %12s\n' "$b" "$(raw_fig "admission$b" kt-bound 1)" \
      "$(fig_spread "admission$b" kt-bound 1)" "$(raw_fig "admission$b" kt-bound 3)" \
      "$(fig_spread "admission$b" kt-bound 3)" "$(raw_fig "admission$b" kt-bound 4)" "${failures[admission$b,kt-bound]}"
  done
fi

if [[ -n ${samples[starved,kt-starved]:-} ]]; then
  printf '\nStarved: kt against %s hosts in a cpu cgroup held to "%s" (quota, period in us), %d runs\n' \
    "$starved_hosts" "$quota" "$repeat"
  printf 'load average before: %s   after: %s\n' "${load_before[starved]}" "${load_after[starved]}"
  printf '  wall %s (%s)   own CPU %s   peak KiB %s   failed hosts per run: %s\n' \
    "$(raw_fig starved kt-starved 1)" "$(fig_spread starved kt-starved 1)" "$(raw_fig starved kt-starved 3)" \
    "$(raw_fig starved kt-starved 4)" "${failures[starved,kt-starved]}"
fi

# The figures the goals use. s1, s2, sN: the first, second and last of SIZES (the second
# segment, s2 to sN, only with three sizes or more).
s1=${sizes[0]} s2=${sizes[1]} sN=${sizes[-1]}
step() { per_host "$(fig "scale$2" "$1" "$4")" "$(fig "scale$3" "$1" "$4")" "$2" "$3" "$5"; }
kt_low=$(step kt "$s1" "$s2" 3 1000) kt_high=$(step kt "$s2" "$sN" 3 1000)
floor_low=$(step floor-concurrent "$s1" "$s2" 3 1000) floor_high=$(step floor-concurrent "$s2" "$sN" 3 1000)
serial_low=$(step floor-serial "$s1" "$s2" 3 1000)
mem_low=$(step kt "$s1" "$s2" 4 1) mem_high=$(step kt "$s2" "$sN" 4 1)
high=$((${#sizes[@]} >= 3))
login() {
  local c
  c=$(fig true "$1" 2)
  if [[ $c == - ]]; then echo -; else awk -v c="$c" 'BEGIN {printf "%.3f", c * 1000 / 32}'; fi
}
ssh_default=$(login ssh-default) ssh_curve=$(login ssh-curve)
if has scale "${cases[@]}"; then
  printf '\nCPU per host (ms, growth per host) from %s to %s hosts: kt %s, concurrent floor %s, serial floor %s\n' \
    "$s1" "$s2" "$kt_low" "$floor_low" "$serial_low"
  ((high)) && printf 'from %s to %s hosts: kt %s, concurrent floor %s\n' "$s2" "$sN" "$kt_high" "$floor_high"
  printf 'Per login: crypto floor %s; OpenSSH client (32 logins one after the other): default key\n' "$crypto"
  printf 'exchange %s, curve25519-sha256 %s.\n' "$ssh_default" "$ssh_curve"
  printf 'kt / concurrent floor: %s (%s to %s)' "$(ratio "$kt_low" "$floor_low")" "$s1" "$s2"
  ((high)) && printf ', %s (%s to %s)' "$(ratio "$kt_high" "$floor_high")" "$s2" "$sN"
  printf '\nkt / crypto floor: %s (%s to %s)' "$(ratio "$kt_low" "$crypto")" "$s1" "$s2"
  ((high)) && printf ', %s (%s to %s)' "$(ratio "$kt_high" "$crypto")" "$s2" "$sN"
  printf '\nconcurrent floor / crypto floor: %s (%s to %s)' "$(ratio "$floor_low" "$crypto")" "$s1" "$s2"
  ((high)) && printf ', %s (%s to %s)' "$(ratio "$floor_high" "$crypto")" "$s2" "$sN"
  echo
fi

# goal TEXT EXPRESSION VALUE...: "not measured" when a value the expression uses is missing.
goal() {
  local text=$1 expression=$2 verdict value
  shift 2
  verdict=$(awk "BEGIN {print ($expression) ? \"met\" : \"MISSED\"}" 2>/dev/null || echo "not measured")
  for value; do [[ $value == - ]] && verdict="not measured"; done
  printf '  %-84s %s\n' "$text" "$verdict"
}
echo
echo "Goals:"
for name in "${comparison[@]}"; do
  for peer in pdsh pdsh-curve pdsh-all pdsh-all-curve clush clush-curve clush-all clush-all-curve; do
    [[ -n ${samples[$name,$peer]:-} && -n ${samples[$name,kt]:-} ]] || continue
    mine=$(fig "$name" kt 1) theirs=$(fig "$name" "$peer" 1)
    goal "wall time of kt at or below $peer ($name)" "$mine <= $theirs" "$mine" "$theirs"
  done
done
if has sleep3 "${cases[@]}" && has true "${cases[@]}"; then
  sleep_cpu=$(fig sleep3 kt 2) echo_cpu=$(fig true kt 2)
  goal "kt CPU for sleep 3 exceeds CPU for echo by < 0.15 s" "$sleep_cpu - $echo_cpu < 0.15" "$sleep_cpu" "$echo_cpu"
fi
if has unreachable "${cases[@]}" && has true "${cases[@]}"; then
  dead_wall=$(fig unreachable kt 1) echo_wall=$(fig true kt 1)
  goal "4 unreachable hosts add at most 1.5 s of kt wall time" "$dead_wall - $echo_wall <= 1.5" "$dead_wall" "$echo_wall"
fi
if has scale "${cases[@]}"; then
  for n in "${sizes[@]}"; do
    [[ -n ${samples[scale$n,kt]:-} ]] || continue
    goal "every host answered kt at $n hosts, in each of $repeat runs" "${wrong[scale$n,kt]:-0} == 0"
  done
  goal "kt CPU per host ($s1 to $s2) at most 1.1 x the concurrent floor's" "$kt_low <= 1.1 * $floor_low" \
    "$kt_low" "$floor_low"
  if ((high)); then
    goal "kt CPU per host ($s2 to $sN) at most 1.1 x the concurrent floor's" "$kt_high <= 1.1 * $floor_high" \
      "$kt_high" "$floor_high"
    goal "kt CPU per host ($s2 to $sN) at most 1.1 x kt's from $s1 to $s2" "$kt_high <= 1.1 * $kt_low" \
      "$kt_high" "$kt_low"
  fi
  goal "kt CPU per host ($s1 to $s2) at most 0.04 x OpenSSH's login with curve25519-sha256" \
    "$kt_low <= 0.04 * $ssh_curve" "$kt_low" "$ssh_curve"
  goal "kt peak memory per host ($s1 to $s2) at most 30 KiB" "$mem_low <= 30" "$mem_low"
  if ((high)); then goal "kt peak memory per host ($s2 to $sN) at most 30 KiB" "$mem_high <= 30" "$mem_high"; fi
fi
if has starved "${cases[@]}"; then
  if [[ -n ${samples[starved,kt-starved]:-} ]]; then
    goal "every host answered kt at $starved_hosts hosts starved, in each of $repeat runs" \
      "${wrong[starved,kt-starved]:-0} == 0"
  else
    goal "every host answered kt at $starved_hosts hosts starved, in each of $repeat runs" "0" -
  fi
fi
