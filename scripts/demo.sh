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
# On both server nodes kt-upgrade is installed from its RPM package (build/rpm/) with rpm, as
# an administrator installs it; what it pushes to the nodes is that package's program.
# Everything is torn down at the end, also on failure.
#
#   demo.sh [--no-setup]   --no-setup: use the existing build (KT_BUILD_DIR, default
#                          build/) and its packages, install nothing on this machine
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ${1:-} != --no-setup ]]; then
  bash scripts/deps.sh
  bash scripts/build.sh
fi
build=$(realpath "${KT_BUILD_DIR:-build}")
package=$(head -n1 "$build/rpm/packages")
[[ -f $package ]] || { echo "== No RPM package of kt-upgrade in $build/rpm" >&2; exit 1; }
name=ktdemo-$$
work=$(mktemp -d "${TMPDIR:-/tmp}/kt-demo.XXXXXX")
trap 'bash tests/fixtures/cluster/stop.sh "$name" >/dev/null 2>&1 || true
      bash tests/fixtures/server_node/stop.sh "$name" >/dev/null 2>&1 || true
      rm -rf "$work"' EXIT
run() { local node=$1; shift; bash tests/fixtures/sysns/run.sh "$name-$node" "$@"; }
nodes=(node01 node02 node03 node04)

versions() {
  printf '%-8s %-22s %-22s %s\n' NODE kestrune kestrune-server kestrune-client
  for node in head "${nodes[@]}"; do
    # shellcheck disable=SC2046,SC2183  # one word per package
    printf '%-8s %-22s %-22s %s\n' "$node" $(run "$node" rpm -q --qf '%{VERSION}-%{RELEASE}\n' kestrune kestrune-server kestrune-client | sed 's/^package .* is not installed$/-/')
  done
}

echo "== Booting a simulated cluster (server node head, compute nodes node01-node04) with release 2.24.01-3..."
echo "== (kt-upgrade installed on it with: rpm -i --nodeps $(basename "$package"))"
bash tests/fixtures/cluster/boot.sh "$name" --nodes 4 --no-missing-node --serve 2.24.03-7 --serve 2.24.05-12 \
  --work "$work/cluster" --tool-rpm "$package" >/dev/null
echo "== rpm -qf /usr/sbin/kt-upgrade; kt-upgrade --version"
run head rpm -qf /usr/sbin/kt-upgrade
run head /usr/sbin/kt-upgrade --version
echo
echo "== Installed suite versions:"
versions
echo
echo "== kt-upgrade --list-versions"
run head /usr/sbin/kt-upgrade --list-versions
echo
echo "== kt-upgrade (answering y to the question)"
echo y | run head /usr/sbin/kt-upgrade
echo
echo "== Installed suite versions after the upgrade:"
table=$(versions)
echo "$table"
if [[ $(grep -c '2\.24\.05-12' <<<"$table") != 5 ]] || grep -q '2\.24\.01-3' <<<"$table"; then
  echo "== Not every node is at 2.24.05-12" >&2
  exit 1
fi
echo
echo "== The tool each node received, against the package's node build on the server:"
tool=/usr/libexec/kestrune/tools/el8/x86_64/kt-upgrade
printf '%-8s %-10s %s\n' head "$(run head stat -c %s "$tool")" "$(run head sha256sum "$tool" | cut -c1-16)"
for node in "${nodes[@]}"; do
  printf '%-8s %-10s %s\n' "$node" "$(run "$node" stat -c %s /tmp/kt-upgrade)" \
    "$(run "$node" sha256sum /tmp/kt-upgrade | cut -c1-16)"
done
if [[ $(for node in head "${nodes[@]}"; do
          run "$node" sha256sum "$([[ $node == head ]] && echo "$tool" || echo /tmp/kt-upgrade)" | cut -d' ' -f1
        done | sort -u | wc -l) != 1 ]]; then
  echo "== A node did not receive the packaged node build" >&2
  exit 1
fi
bash tests/fixtures/cluster/stop.sh "$name" >/dev/null 2>&1 || true
echo

# Part 2: the images, on a server node of their own.
serve() { bash tests/fixtures/sysns/run.sh "$name" "$@"; }
# The suite packages of an image: trees/1 is Provisioner image compute-el9, trees/5 Cloner
# image cloner-a.
image_packages() { rpm --root "$work/imaging/images/trees/$1/tree" -q kestrune kestrune-client 2>/dev/null; }

echo "== Booting a simulated server node with release 2.24.01-3 installed (and kt-upgrade's package)..."
bash tests/fixtures/images/boot.sh "$name" --work "$work/imaging" --tool-rpm "$package" \
  --installed 2.24.01-3 --serve 2.24.03-7 --serve 2.24.05-12 >/dev/null
echo "== Installed suite packages:"
serve rpm -q kestrune kestrune-server kestrune-rpms
echo
echo "== kt-upgrade --list-versions"
serve /usr/sbin/kt-upgrade --list-versions
echo
echo "== kt-upgrade --server-only (answering y to the question)"
echo y | serve /usr/sbin/kt-upgrade --server-only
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
serve /usr/sbin/kt-upgrade --skip-nodes --skip-download --images=compute-el9 --cloner-images=cloner-a --yes
echo
echo "== Suite packages of the two images after the upgrade:"
images_after=$(image_packages 1; image_packages 5)
echo "$images_after"
if [[ $(grep -c -- '-2\.24\.05-12\.el9\.' <<<"$images_after") != 4 ]]; then
  echo "== The images' packages are not at 2.24.05-12" >&2
  exit 1
fi
echo "== Done: the server and 4 compute nodes are at 2.24.05-12, and so are images compute-el9 and cloner-a."
