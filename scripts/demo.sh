#!/usr/bin/env bash
# The main job: a server upgrade on a simulated server node (systemd, munged, rpm and dnf
# in namespaces of its own). Release 2.24.01-3 is installed there; the vendor's update
# service (an HTTPS double in the node) offers 2.24.03-7 and 2.24.05-12. kt-upgrade lists
# the versions, then downloads and verifies the latest, dry-runs, asks, and upgrades. Then
# it upgrades one Provisioner image and one Cloner image of the node (real image trees with
# 2.24.01-3 in their own rpm databases) through the kt-provision and kt-image doubles.
# Everything is torn down at the end, also on failure.
#
#   demo.sh [--no-setup]   --no-setup: use the existing build (KT_BUILD_DIR, default
#                          build/), install nothing
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ${1:-} != --no-setup ]]; then
  bash scripts/deps.sh
  bash scripts/build.sh
fi
build=$(realpath "${KT_BUILD_DIR:-build}")
name=ktdemo-$$
work=$(mktemp -d "${TMPDIR:-/tmp}/ktdemo.XXXXXX")
run() { bash tests/fixtures/sysns/run.sh "$name" "$@"; }
trap 'bash tests/fixtures/server_node/stop.sh "$name" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
# The suite packages of an image: trees/1 is Provisioner image compute-el9, trees/5 Cloner
# image cloner-a.
image_packages() { rpm --root "$work/images/trees/$1/tree" -q kestrune kestrune-client 2>/dev/null; }

echo "== Booting a simulated server node with release 2.24.01-3 installed..."
bash tests/fixtures/images/boot.sh "$name" --work "$work" --tool "$build/bin/kt-upgrade" \
  --installed 2.24.01-3 --serve 2.24.03-7 --serve 2.24.05-12 -- --bind-ro "$build:$build" >/dev/null
echo "== Installed suite packages:"
run rpm -q kestrune kestrune-server kestrune-rpms
echo
echo "== kt-upgrade --list-versions"
run "$build/bin/kt-upgrade" --list-versions
echo
echo "== kt-upgrade --server-only (answering y to the question)"
echo y | run "$build/bin/kt-upgrade" --server-only
echo
echo "== Installed suite packages after the upgrade:"
after=$(run rpm -q kestrune kestrune-server kestrune-rpms)
echo "$after"
if [[ $(grep -c -- '-2\.24\.05-12\.el9\.' <<<"$after") != 3 ]]; then
  echo "== The server packages are not at 2.24.05-12" >&2
  exit 1
fi
echo
echo "== Suite packages of Provisioner image compute-el9 and Cloner image cloner-a:"
image_packages 1
image_packages 5
echo
echo "== kt-upgrade --skip-nodes --skip-download --images=compute-el9 --cloner-images=cloner-a --yes"
run "$build/bin/kt-upgrade" --skip-nodes --skip-download --images=compute-el9 --cloner-images=cloner-a --yes
echo
echo "== Suite packages of the two images after the upgrade:"
images_after=$(image_packages 1; image_packages 5)
echo "$images_after"
if [[ $(grep -c -- '-2\.24\.05-12\.el9\.' <<<"$images_after") != 4 ]]; then
  echo "== The images' packages are not at 2.24.05-12" >&2
  exit 1
fi
echo "== Done: the server is at 2.24.05-12, and so are images compute-el9 and cloner-a."
