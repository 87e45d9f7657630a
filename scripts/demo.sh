#!/usr/bin/env bash
# The main job: a server upgrade on a simulated server node (systemd, munged, rpm and dnf
# in namespaces of its own), from an older installed release to the newer one in its store.
# Everything is torn down at the end, also on failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
root=$PWD
name=ktdemo-$$
run() { bash tests/fixtures/sysns/run.sh "$name" "$@"; }
trap 'bash tests/fixtures/server_node/stop.sh "$name" >/dev/null 2>&1 || true' EXIT

echo "== Booting a simulated server node with release 2.24.01-3 installed..."
bash tests/fixtures/server_node/boot.sh "$name" --installed 2.24.01-3 --release 2.24.05-12 \
  -- --bind-ro "$root/build:$root/build" >/dev/null
echo "== Installed suite packages:"
run rpm -q kestrune kestrune-server kestrune-rpms
echo
echo "== kt-upgrade --server-only --skip-download --dry-run --yes"
run "$root/build/bin/kt-upgrade" --server-only --skip-download --dry-run --yes
echo
echo "== kt-upgrade --server-only --skip-download (choosing release 1, then answering y)"
printf '1\ny\n' | run "$root/build/bin/kt-upgrade" --server-only --skip-download
echo
echo "== Installed suite packages after the upgrade:"
run rpm -q kestrune kestrune-server kestrune-rpms
