#!/usr/bin/env bash
# The main job, in two parts, each on simulated machines (systemd, rpm and dnf in namespaces
# of their own) at release 2.24.01-3, with the vendor's update service (an HTTPS double in the
# server node) offering 2.24.03-7 and 2.24.05-12:
# 1. a whole cluster (a server node and four compute nodes with sshd): kt-upgrade lists the
#    versions, downloads and verifies the latest, dry-runs the server and every node, asks,
#    and upgrades the server and then all nodes in parallel;
# 2. a server node holding images (real image trees with their own rpm databases): the server
#    upgrade, then one Provisioner image and one Cloner image through the kt-provision and
#    kt-image doubles.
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
work=$(mktemp -d "${TMPDIR:-/tmp}/kt-demo.XXXXXX")
trap 'bash tests/fixtures/cluster/stop.sh "$name" >/dev/null 2>&1 || true
      bash tests/fixtures/server_node/stop.sh "$name" >/dev/null 2>&1 || true
      rm -rf "$work"' EXIT
run() { local node=$1; shift; bash tests/fixtures/sysns/run.sh "$name-$node" "$@"; }
nodes=(node01 node02 node03 node04)

# The server carries the node build of the tool where the fan-out looks for it.
DESTDIR=$work/install cmake --install "$build" --prefix /usr >/dev/null

versions() {
  printf '%-8s %-22s %-22s %s\n' NODE kestrune kestrune-server kestrune-client
  for node in head "${nodes[@]}"; do
    # shellcheck disable=SC2046,SC2183  # one word per package
    printf '%-8s %-22s %-22s %s\n' "$node" $(run "$node" rpm -q --qf '%{VERSION}-%{RELEASE}\n' kestrune kestrune-server kestrune-client | sed 's/^package .* is not installed$/-/')
  done
}

echo "== Booting a simulated cluster (server node head, compute nodes node01-node04) with release 2.24.01-3..."
bash tests/fixtures/cluster/boot.sh "$name" --nodes 4 --no-missing-node --serve 2.24.03-7 --serve 2.24.05-12 \
  --work "$work/cluster" --server-arg --bind-ro --server-arg "$build:$build" \
  --server-arg --copy --server-arg "$work/install/usr/libexec/kestrune/tools:/usr/libexec/kestrune/tools" >/dev/null
echo "== Installed suite versions:"
versions
echo
echo "== kt-upgrade --list-versions"
run head "$build/bin/kt-upgrade" --list-versions
echo
echo "== kt-upgrade (answering y to the question)"
echo y | run head "$build/bin/kt-upgrade"
echo
echo "== Installed suite versions after the upgrade:"
table=$(versions)
echo "$table"
if [[ $(grep -c '2\.24\.05-12' <<<"$table") != 5 ]] || grep -q '2\.24\.01-3' <<<"$table"; then
  echo "== Not every node is at 2.24.05-12" >&2
  exit 1
fi
bash tests/fixtures/cluster/stop.sh "$name" >/dev/null 2>&1 || true
echo

# Part 2: the images, on a server node of their own.
serve() { bash tests/fixtures/sysns/run.sh "$name" "$@"; }
# The suite packages of an image: trees/1 is Provisioner image compute-el9, trees/5 Cloner
# image cloner-a.
image_packages() { rpm --root "$work/imaging/images/trees/$1/tree" -q kestrune kestrune-client 2>/dev/null; }

echo "== Booting a simulated server node with release 2.24.01-3 installed..."
bash tests/fixtures/images/boot.sh "$name" --work "$work/imaging" --tool "$build/bin/kt-upgrade" \
  --installed 2.24.01-3 --serve 2.24.03-7 --serve 2.24.05-12 -- --bind-ro "$build:$build" >/dev/null
echo "== Installed suite packages:"
serve rpm -q kestrune kestrune-server kestrune-rpms
echo
echo "== kt-upgrade --list-versions"
serve "$build/bin/kt-upgrade" --list-versions
echo
echo "== kt-upgrade --server-only (answering y to the question)"
echo y | serve "$build/bin/kt-upgrade" --server-only
echo
echo "== Installed suite packages after the upgrade:"
after=$(serve rpm -q kestrune kestrune-server kestrune-rpms)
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
serve "$build/bin/kt-upgrade" --skip-nodes --skip-download --images=compute-el9 --cloner-images=cloner-a --yes
echo
echo "== Suite packages of the two images after the upgrade:"
images_after=$(image_packages 1; image_packages 5)
echo "$images_after"
if [[ $(grep -c -- '-2\.24\.05-12\.el9\.' <<<"$images_after") != 4 ]]; then
  echo "== The images' packages are not at 2.24.05-12" >&2
  exit 1
fi
echo "== Done: the server and 4 compute nodes are at 2.24.05-12, and so are images compute-el9 and cloner-a."
