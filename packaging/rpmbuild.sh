#!/usr/bin/env bash
# Builds the RPM packages of a finished build (kt-upgrade and kt-upgrade-debuginfo) with
# rpmbuild and leaves them, under rpm's own file names, in OUTDIR (its older packages go);
# OUTDIR/packages lists them, the program's package first.
#
#   rpmbuild.sh BUILD_DIR VERSION OUTDIR
#
# rpmbuild works in a scratch folder of its own: its macros do not survive spaces in paths,
# which the build folder may hold.
set -euo pipefail
(($# == 3)) || { sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
build=$(realpath "$1") version=$2 out=$3
spec=$(cd "$(dirname "$0")" && pwd)/kt-upgrade.spec
top=$(mktemp -d "${TMPDIR:-/tmp}/kt-upgrade-rpm.XXXXXX")
trap 'rm -rf "$top"' EXIT
cp "$spec" "$top/kt-upgrade.spec"
if ! rpmbuild -bb --define "_topdir $top" --define "kt_version $version" \
  --define "kt_build_dir $build" "$top/kt-upgrade.spec" >"$top/log" 2>&1; then
  cat "$top/log" >&2
  exit 1
fi
mkdir -p "$out"
rm -f "$out"/kt-upgrade-*.rpm "$out/packages"
find "$top/RPMS" -name 'kt-upgrade-*.rpm' -exec cp {} "$out/" \;
out=$(realpath "$out")
{ ls "$out"/kt-upgrade-[0-9]*.rpm; ls "$out"/kt-upgrade-debuginfo-*.rpm; } >"$out/packages.new"
mv "$out/packages.new" "$out/packages"
