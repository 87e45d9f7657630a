#!/usr/bin/env bash
# The fault campaign: faults in the middle of whole cluster upgrades, whether each fault took
# effect, whether the runs tell the truth about every node, and whether one more run converges
# (bench/README.md has the details).
#
# Boots a simulated cluster (tests/fixtures/cluster) of NODES compute nodes once, with
# kt-upgrade installed on its server node from the build's RPM package, and runs ROUNDS rounds
# (bench/fault_campaign.py). Each round puts every compute node back at the older release,
# injects FAULTS faults from a schedule drawn with SEED into one `kt-upgrade --skip-download
# --yes` run (text and JSON mode by turns), takes each fault's evidence that it landed, checks
# every node from the node itself, removes the faults, and runs the tool once more and then a
# dry run. Prints each round and, at the end, the table per kind of fault with the commit and
# the seed. Exit status 1 when a node was misreported, a round did not converge, a run did not
# end by itself, or a kind of fault landed fewer than MIN_LANDED times.
#
#   bash bench/fault_campaign.sh
#     settings (environment): SEED (1), ROUNDS (100), FAULTS per round (10), NODES (16),
#     SERVER_SHARE: the share of rounds with a fault of the server's run (0.7),
#     MIN_LANDED: how often each kind must land (30),
#     RUN_LIMIT seconds a run may take before it counts as endless (300),
#     KT_BUILD_DIR (build/), OUT (where each run's output is kept; default a new folder
#     under TMPDIR, named at the start)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${KT_BUILD_DIR:-build}")
seed=${SEED:-1} rounds=${ROUNDS:-100} faults=${FAULTS:-10} nodes=${NODES:-16}
run_limit=${RUN_LIMIT:-300} server_share=${SERVER_SHARE:-0.7} min_landed=${MIN_LANDED:-30}
installed=2.24.01-3 release=2.24.05-12
[[ -s $build/rpm/packages ]] || { echo "build first (bash scripts/build.sh: the rpm target)" >&2; exit 1; }
package=$(head -n1 "$build/rpm/packages")
out=${OUT:-$(mktemp -d "${TMPDIR:-/tmp}/kt-fault-campaign.XXXXXX")}
mkdir -p "$out"
work=$(mktemp -d "${TMPDIR:-/tmp}/kt-fault-cluster.XXXXXX")
name=ktf$$
driver=

finish() {
  trap - EXIT INT TERM
  [[ -n $driver ]] && kill "$driver" 2>/dev/null && wait "$driver" 2>/dev/null
  bash tests/fixtures/cluster/stop.sh "$name" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap finish EXIT
trap 'finish; exit 130' INT
trap 'finish; exit 143' TERM

echo "Fault campaign: seed $seed, $rounds rounds of $faults faults (a server fault in a share of $server_share), $nodes compute nodes," \
  "each kind to land at least $min_landed times;" \
  "output of every run under $out"
echo "Commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown), load average $(cut -d' ' -f1-3 /proc/loadavg)"
start=$(date +%s)
# The nodes stop by themselves as well when this script goes away (--owner).
bash tests/fixtures/cluster/boot.sh "$name" --nodes "$nodes" --no-missing-node --installed "$installed" \
  --release "$release" --work "$work/cluster" --tool-rpm "$package" -- --owner $$ >"$out/boot.txt"
echo "Booted in $(($(date +%s) - start)) s"

# In the background, so that an interrupt or TERM reaches the trap at once.
python3 bench/fault_campaign.py --cluster "$name" --nodes "$nodes" --seed "$seed" --rounds "$rounds" \
  --faults "$faults" --release "$release" --out "$out" --run-limit "$run_limit" --server-share "$server_share" \
  --min-landed "$min_landed" &
driver=$!
status=0
wait "$driver" || status=$?
driver=
echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg); $(($(date +%s) - start)) s in all"
exit "$status"
