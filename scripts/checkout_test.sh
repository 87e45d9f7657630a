#!/usr/bin/env bash
# The tests that hide part of the file system, run from fresh clones of this tree (its HEAD)
# where a checkout may lie: in root's home under a folder name with spaces, and under /tmp.
# Each clone builds only those tests (ccache shares the library's objects) and runs them with
# CTest, which also waits for every process that holds its output pipes.
#
#   checkout_test.sh [CLONE_DIR...]   default: "/root/kt upgrade clone" and
#                                     /tmp/kt-upgrade-clone (each removed first and after)
set -euo pipefail
cd "$(dirname "$0")/.."
source_tree=$PWD
places=("$@")
((${#places[@]})) || places=("/root/kt upgrade clone" /tmp/kt-upgrade-clone)
# Hides /root (remoted), /tmp and /var/tmp (server faults), the journal (journal record); the
# package test reads the build's paths.
targets=(remoted_test server_faults_test journal_record_test package_test)
tests='^(Remoted[A-Za-z]*\..*|server_faults_test|journal_record_test|Package\..*)$'
# The source package's rebuild reads nothing of where the checkout lies but the tree itself,
# which the main run covers; it would add a compile of the program per clone.
skipped='^Package\.SourcePackageRebuildsToTheSameFiles$'

cleanup() { local p; for p in "${places[@]}"; do rm -rf "$p"; done; }
trap cleanup EXIT
status=0
for place in "${places[@]}"; do
  echo "== A clone in $place"
  rm -rf "$place"
  mkdir -p "$(dirname "$place")"
  git clone -q --no-checkout "$source_tree" "$place"
  git -C "$place" checkout -q "$(git -C "$source_tree" rev-parse HEAD)"
  bash "$place/scripts/build.sh" --target "${targets[@]}" >"$place.build.log" 2>&1 || {
    tail -n 50 "$place.build.log"; status=1; continue; }
  rm -f "$place.build.log"
  ctest --test-dir "$place/build" --output-on-failure --timeout 900 -R "$tests" -E "$skipped" ||
    status=1
done
exit $status
