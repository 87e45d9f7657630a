#!/usr/bin/env bash
# Builds the source package kt-upgrade-VERSION-1.src.rpm into OUTDIR: the tarball of the source
# tree (its files as git lists them, those that git ignores left out), the tarball of the node
# builds of BUILD_DIR, and kt-upgrade.spec with kt_version fixed. OUTDIR/source-package names it.
#
#   srpm.sh SOURCE_DIR BUILD_DIR VERSION OUTDIR
set -euo pipefail
(($# == 4)) || { sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
src=$(realpath "$1") build=$(realpath "$2") version=$3 out=$4
name=kt-upgrade-$version
top=$(mktemp -d "${TMPDIR:-/tmp}/kt-upgrade-srpm.XXXXXX")
trap 'rm -rf "$top"' EXIT
mkdir -p "$top/SOURCES" "$top/SPECS" "$top/tree/$name" "$top/nodes"

git -C "$src" rev-parse --git-dir >/dev/null 2>&1 || { echo "srpm.sh: $src is not a git checkout" >&2; exit 1; }
# Files deleted from the work tree but not from git's index are left out.
git -C "$src" ls-files -z --cached --others --exclude-standard |
  (cd "$src" && while IFS= read -r -d '' f; do [[ -e $f ]] && printf '%s\0' "$f"; done) |
  tar -C "$src" --null -T - -cf - | tar -C "$top/tree/$name" -xf -
tar -C "$top/tree" --owner=0 --group=0 -czf "$top/SOURCES/$name.tar.gz" "$name"

for node in "$build"/node-*/bin/kt-upgrade; do
  arch=$(basename "$(dirname "$(dirname "$node")")"); arch=${arch#node-}
  mkdir -p "$top/nodes/$arch"
  cp "$node" "$node.debug" "$top/nodes/$arch/"
done
tar -C "$top/nodes" --owner=0 --group=0 -czf "$top/SOURCES/kt-upgrade-node-builds-$version.tar.gz" .

{ echo "%global kt_version $version"; cat "$(dirname "$0")/kt-upgrade.spec"; } >"$top/SPECS/kt-upgrade.spec"
if ! rpmbuild -bs --define "_topdir $top" "$top/SPECS/kt-upgrade.spec" >"$top/log" 2>&1; then
  cat "$top/log" >&2
  exit 1
fi
mkdir -p "$out"
rm -f "$out"/kt-upgrade-*.src.rpm
cp "$top"/SRPMS/kt-upgrade-*.src.rpm "$out/"
ls "$(realpath "$out")"/kt-upgrade-*.src.rpm >"$out/source-package"
