#!/usr/bin/env bash
# Fan-out benchmark: kt-fanout-bench against `pdsh -R ssh` and `clush` on OpenSSH hosts
# (tests/fixtures/sshd) in a private network namespace. Cases: `echo ok` on 32, 128 and 240
# hosts, `sleep 3; echo ok` on 32, and `echo ok` on 32 of which 4 drop every packet.
#
# Contenders alternate run by run (kt, floor, pdsh, pdsh-all, clush, clush-all, kt, ...):
#   kt          kt-fanout-bench (every host at once)
#   floor       kt-ssh-floor: bare libssh logging in the way kt does, one host after the other
#               (the `echo` cases without dropped hosts)
#   pdsh        pdsh -R ssh at its default fan-out (32)
#   pdsh-all    pdsh -R ssh with the fan-out equal to the host count
#   clush       clush at its default fan-out (64, /etc/clustershell/clush.conf)
#   clush-all   clush with the fan-out equal to the host count
#   ssh-default OpenSSH's client, one login after the other, default key exchange (32 hosts)
#   ssh-curve   the same with curve25519-sha256, the key exchange libssh uses (32 hosts)
# Every contender's output is checked (each reachable host printed "ok", each dropped host
# failed). Each figure is the median of REPEAT runs (default 3), with the spread (min-max).
# The load average is printed before and after each case.
#
#   bash bench/fanout_bench.sh            (uses build/bin/kt-fanout-bench and kt-ssh-floor)
#   KT_FANOUT_BENCH=/path/to/kt-fanout-bench REPEAT=5 bash bench/fanout_bench.sh
#   TOOLS="kt floor" CASES="true true240" bash bench/fanout_bench.sh
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
bench=${KT_FANOUT_BENCH:-$top/build/bin/kt-fanout-bench}
floor=$(dirname "$bench")/kt-ssh-floor
repeat=${REPEAT:-3}
read -r -a tools <<<"${TOOLS:-kt floor pdsh pdsh-all clush clush-all ssh-default ssh-curve}"
read -r -a cases <<<"${CASES:-true sleep3 true128 true240 unreachable}"
most=240
timeout=1

[[ -x $bench && -x $floor ]] || {
  echo "build the programs first (cmake --build build --target kt-fanout-bench kt-ssh-floor)" >&2
  exit 1
}
for tool in pdsh clush ssh sshd unshare nft; do
  command -v "$tool" >/dev/null || { echo "missing $tool (bash scripts/deps.sh)" >&2; exit 1; }
done

if [[ ${KT_BENCH_NETNS:-} != 1 ]]; then
  exec unshare -n env KT_BENCH_NETNS=1 bash "$0" "$@"
fi

state=$(mktemp -d /tmp/kt-fanout-bench.XXXXXX)
fixture="$top/tests/fixtures/sshd/hosts.sh"
trap 'bash "$fixture" stop "$state"' EXIT
bash "$fixture" start "$state" "$most" >/dev/null
export HOME=$state/home
unset SSH_AUTH_SOCK

host_list() { local i list; list=$(for ((i = 1; i <= $1; i++)); do printf '127.0.1.%d,' "$i"; done); echo "${list%,}"; }
ssh_options="-F /dev/null -o UserKnownHostsFile=$HOME/.ssh/known_hosts -o GlobalKnownHostsFile=/dev/null"
ssh_options+=" -o StrictHostKeyChecking=yes -o BatchMode=yes -o ConnectTimeout=$timeout -i $HOME/.ssh/id_ed25519"

# Each runner takes the host count and the command.
run_kt() { "$bench" --hosts "$(host_list "$1")" --command "$2" --timeout "$timeout" --usage "$state/usage"; }
run_floor() { "$floor" --hosts "$(host_list "$1")" --known-hosts "$HOME/.ssh/known_hosts" --command "$2" --usage "$state/usage"; }
run_pdsh() { PDSH_SSH_ARGS_APPEND="$ssh_options" pdsh -R ssh -t "$timeout" -w "$(host_list "$1")" "$2"; }
run_pdsh-all() { PDSH_SSH_ARGS_APPEND="$ssh_options" pdsh -R ssh -f "$1" -t "$timeout" -w "$(host_list "$1")" "$2"; }
run_clush() { clush -t "$timeout" -o "$ssh_options" -w "$(host_list "$1")" "$2"; }
run_clush-all() { clush -f "$1" -t "$timeout" -o "$ssh_options" -w "$(host_list "$1")" "$2"; }
run_ssh() {
  local i
  for ((i = 1; i <= $2; i++)); do
    # shellcheck disable=SC2086,SC2029  # options split on purpose; the command runs remotely
    echo "127.0.1.$i: $(ssh $ssh_options $1 "root@127.0.1.$i" "$3")" || true
  done
}
run_ssh-default() { run_ssh "" "$@"; }
run_ssh-curve() { run_ssh "-o KexAlgorithms=curve25519-sha256" "$@"; }

# "wall cpu" of one run, children included.
measure() {
  local out
  out=$( { TIMEFORMAT='%R %U %S'; time "$@" >"$state/last.out" 2>&1; } 2>&1 | tail -1)
  awk '{printf "%.3f %.3f\n", $1, $2 + $3}' <<<"$out"
}

# Every contender must have run the command on each reachable host and on no dropped one; a
# run that did not is counted, shown beside the figures, and kept out of the goals.
check_output() {
  local tool=$1 hosts=$2 dropped=$3 ok failed
  case $tool in
    kt | floor)
      ok=$(awk '$2 == 0 && $3 == 0 && $4 == 1' "$state/last.out" | wc -l)
      [[ $tool == floor ]] && ok=$(awk '$2 == 0 && $3 == 0' "$state/last.out" | wc -l)
      failed=$(awk '$2 != 0 || $3 != 0' "$state/last.out" | wc -l) ;;
    *)
      ok=$(grep -cE '^127\.0\.1\.[0-9]+: ok$' "$state/last.out" || true)
      failed=$((hosts - ok)) ;;
  esac
  if ((ok != hosts - dropped || failed != dropped)); then
    echo "unexpected output of $tool on $hosts hosts ($dropped dropped): $ok ok, $failed failed" >&2
    return 1
  fi
}

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
spread() { sort -n | awk 'NR == 1 {a = $1} {b = $1} END {printf "%s-%s", a, b}'; }
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

# Which contenders run in which case.
applies() {
  local tool=$1 name=$2
  case $tool in
    floor) [[ $name == true || $name == true128 || $name == true240 ]] ;;
    ssh-*) [[ $name == true ]] ;;
    *) return 0 ;;
  esac
}

declare -A hosts_of=([true]=32 [sleep3]=32 [unreachable]=32 [true128]=128 [true240]=240)
declare -A samples wall cpu cpu_spread own_cpu own_mem load_before load_after wrong
for name in "${cases[@]}"; do
  count=${hosts_of[$name]}
  command="echo ok"
  [[ $name == sleep3 ]] && command="sleep 3; echo ok"
  dropped=0
  # Dropped hosts stay dropped: run that case last.
  if [[ $name == unreachable ]]; then bash "$fixture" drop "$state" 29 30 31 32; dropped=4; fi
  load_before[$name]=$(loadavg)
  for ((r = 0; r < repeat; r++)); do
    for tool in "${tools[@]}"; do
      applies "$tool" "$name" || continue
      line=$(measure "run_$tool" "$count" "$command")
      [[ $tool == kt || $tool == floor ]] && line+=" $(cat "$state/usage")"
      check_output "$tool" "$count" "$dropped" || wrong[$name,$tool]=$((${wrong[$name,$tool]:-0} + 1))
      samples[$name,$tool]+="$line"$'\n'
    done
  done
  load_after[$name]=$(loadavg)
  for tool in "${tools[@]}"; do
    [[ -n ${samples[$name,$tool]:-} ]] || continue
    s=${samples[$name,$tool]}
    wall[$name,$tool]=$(awk 'NF {print $1}' <<<"$s" | median)
    cpu[$name,$tool]=$(awk 'NF {print $2}' <<<"$s" | median)
    cpu_spread[$name,$tool]=$(awk 'NF {print $2}' <<<"$s" | spread)
    if [[ $tool == kt || $tool == floor ]]; then
      # shellcheck disable=SC2034  # read through get()
      own_cpu[$name,$tool]=$(awk 'NF {print $3}' <<<"$s" | median)
      # shellcheck disable=SC2034
      own_mem[$name,$tool]=$(awk 'NF {print $4}' <<<"$s" | median)
    fi
  done
done

# A figure, or "-" where it was not measured or a run of it gave the wrong output.
get() {
  local v="${2}[$1]"
  if [[ -n ${wrong[$1]:-} ]]; then echo -; else echo "${!v:--}"; fi
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (a != "-" && b != "-" && b > 0) printf "%.2f", a / b; else printf "-"}'; }

printf '\nFan-out, connect time limit %ss, median of %d runs alternated by contender (seconds;\n' "$timeout" "$repeat"
printf 'wall and CPU of the whole command, children included; spread of CPU min-max)\n'
for name in "${cases[@]}"; do
  printf '\n%s on %s hosts   load average before: %s   after: %s\n' "$name" "${hosts_of[$name]}" \
    "${load_before[$name]}" "${load_after[$name]}"
  printf '  %-12s %8s %8s %16s %9s %13s\n' contender wall cpu "cpu spread" "kt/wall" "output wrong"
  for tool in "${tools[@]}"; do
    [[ -n ${wall[$name,$tool]:-} ]] || continue
    printf '  %-12s %8s %8s %16s %9s %13s\n' "$tool" "${wall[$name,$tool]}" "${cpu[$name,$tool]}" \
      "${cpu_spread[$name,$tool]}" "$(ratio "$(get "$name,kt" wall)" "${wall[$name,$tool]}")" \
      "${wrong[$name,$tool]:-0}/$repeat"
  done
done

# Growth per host between two cases: (figure at b - figure at a) / (hosts b - hosts a).
per_host() { awk -v a="$1" -v b="$2" -v n="$3" -v m="$4" -v f="$5" 'BEGIN {if (a == "-" || b == "-") print "-"; else printf "%.3f", (b - a) * f / (m - n)}'; }
printf '\nOwn CPU (user+sys, getrusage) and peak resident memory of kt-fanout-bench and kt-ssh-floor\n\n'
printf '  %-6s %6s %10s %12s %18s %18s\n' tool hosts cpu-s peak-KiB "cpu/host-ms" "peak/host-KiB"
for tool in kt floor; do
  for name in true true128 true240; do
    n=${hosts_of[$name]}
    step_cpu=- step_mem=-
    if [[ $name != true ]]; then
      step_cpu=$(per_host "$(get "true,$tool" own_cpu)" "$(get "$name,$tool" own_cpu)" 32 "$n" 1000)
      step_mem=$(per_host "$(get "true,$tool" own_mem)" "$(get "$name,$tool" own_mem)" 32 "$n" 1)
    fi
    printf '  %-6s %6s %10s %12s %18s %18s\n' "$tool" "$n" "$(get "$name,$tool" own_cpu)" "$(get "$name,$tool" own_mem)" \
      "$step_cpu" "$step_mem"
  done
done
echo "  (per host: growth from 32 hosts)"

kt_step=$(per_host "$(get "true,kt" own_cpu)" "$(get "true240,kt" own_cpu)" 32 240 1000)
floor_step=$(per_host "$(get "true,floor" own_cpu)" "$(get "true240,floor" own_cpu)" 32 240 1000)
mem_step=$(per_host "$(get "true,kt" own_mem)" "$(get "true240,kt" own_mem)" 32 240 1)
login() {
  local c
  c=$(get "true,$1" cpu)
  if [[ $c == - ]]; then echo -; else awk -v c="$c" 'BEGIN {printf "%.3f", c * 1000 / 32}'; fi
}
ssh_default=$(login ssh-default)
ssh_curve=$(login ssh-curve)
printf '\nOpenSSH client CPU per login (32 logins one after the other): default key exchange %s ms,\n' "$ssh_default"
printf 'curve25519-sha256 %s ms. kt per host (32 to 240): %s ms; floor per host: %s ms.\n' "$ssh_curve" "$kt_step" "$floor_step"

# goal TEXT EXPRESSION VALUE...: "not measured" when a value the expression uses is missing.
goal() {
  local text=$1 expression=$2 verdict value
  shift 2
  verdict=$(awk "BEGIN {print ($expression) ? \"met\" : \"MISSED\"}" 2>/dev/null || echo "not measured")
  for value; do [[ $value == - ]] && verdict="not measured"; done
  printf '  %-80s %s\n' "$text" "$verdict"
}
echo
echo "Goals:"
for name in "${cases[@]}"; do
  for peer in pdsh pdsh-all clush clush-all; do
    [[ -n ${wall[$name,$peer]:-} && -n ${wall[$name,kt]:-} ]] || continue
    mine=$(get "$name,kt" wall) theirs=$(get "$name,$peer" wall)
    goal "wall time of kt at or below $peer ($name)" "$mine <= $theirs" "$mine" "$theirs"
  done
done
sleep_cpu=$(get sleep3,kt cpu) echo_cpu=$(get true,kt cpu) dead_wall=$(get unreachable,kt wall) echo_wall=$(get true,kt wall)
goal "kt CPU for sleep 3 exceeds CPU for echo by < 0.15 s" "$sleep_cpu - $echo_cpu < 0.15" "$sleep_cpu" "$echo_cpu"
goal "4 unreachable hosts add at most 1.5 s of kt wall time" "$dead_wall - $echo_wall <= 1.5" "$dead_wall" "$echo_wall"
goal "kt CPU per host (32 to 240) at most 1.2 x the floor's" "$kt_step <= 1.2 * $floor_step" "$kt_step" "$floor_step"
goal "kt CPU per host (32 to 240) at most 0.04 x OpenSSH's login with curve25519-sha256" \
  "$kt_step <= 0.04 * $ssh_curve" "$kt_step" "$ssh_curve"
goal "kt peak memory per host (32 to 240) at most 30 KiB" "$mem_step <= 30" "$mem_step"
