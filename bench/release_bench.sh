#!/usr/bin/env bash
# Release download benchmark: kt-upgrade's release selection (download, SHA-256 check,
# unpacking) of a 256 MiB release tarball from the loopback HTTPS test service, against the
# command-line tools doing the same, in the same run: `cli` runs curl, sha256sum and tar xzf
# one after the other, as an administrator would (verify, then unpack); `pipe` streams curl
# through tee into sha256sum and tar at once, the fastest the tools can do it (it unpacks
# before the digest is known, which kt never does). Contenders alternate run by run; each
# run's store is checked (every file of the release unpacked whole). Prints the median times,
# the ratios and the load average before and after.
#   BUILD_DIR=build RUNS=3 SIZE_MIB=256 bash bench/release_bench.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
build_dir=${BUILD_DIR:-$source_dir/build}
runs=${RUNS:-3}
size_mib=${SIZE_MIB:-256}
name=kestrune-2.24.06-1.el8.x86_64

cmake --build "$build_dir" --target release_bench >/dev/null
work=$(mktemp -d /tmp/kt-release-bench-XXXXXX)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A release of incompressible package files, as RPM payloads are.
bash "$source_dir/tests/fixtures/update_service/make-certs.sh" "$work/ca"
mkdir -p "$work/service/files" "$work/src/$name"
files=8
for i in $(seq "$files"); do
  head -c $((size_mib * 1024 * 1024 / files)) /dev/urandom >"$work/src/$name/kestrune-part$i.rpm"
done
(cd "$work/src/$name" && sha256sum -- *.rpm) >"$work/parts.sha256"
tar -C "$work/src" -cf - "$name" | gzip -1 >"$work/service/files/$name.tar.gz"
rm -rf "$work/src"
(cd "$work/service/files" && sha256sum "$name.tar.gz" >"$name.tar.gz.checksum")
cat >"$work/service/routes.json" <<EOF
{"/kestrune/latest": {"file": "files/$name.tar.gz",
                      "disposition": "attachment; filename=\"$name.tar.gz\""},
 "/kestrune/latest_checksum": {"file": "files/$name.tar.gz.checksum",
                               "disposition": "attachment; filename=\"$name.tar.gz.checksum\""}}
EOF

python3 "$source_dir/tests/fixtures/update_service/server.py" --root "$work/service" \
  --cert "$work/ca/server.pem" --key "$work/ca/server.key" >"$work/port" &
server_pid=$!
for _ in $(seq 300); do
  [[ -s $work/port ]] && break
  sleep 0.1
done
[[ -s $work/port ]] || { echo "the update service double did not start" >&2; exit 1; }
port=$(awk '{print $2}' "$work/port")
url="https://127.0.0.1:$port/kestrune"
query="channel=release&os=el8&arch=x86_64"

run_kt() {
  rm -rf "$work/store"
  "$build_dir/bin/release_bench" "$url" "$work/ca/ca.pem" "$work/store" 2>/dev/null
}

run_cli() {
  rm -rf "$work/store" && mkdir -p "$work/store"
  local start end
  start=$(date +%s.%N)
  curl -sS --fail --cacert "$work/ca/ca.pem" -OJ --output-dir "$work/store" "$url/latest?$query"
  local sum
  sum=$(curl -sS --fail --cacert "$work/ca/ca.pem" "$url/latest_checksum?$query" | awk '{print $1}')
  [[ $(sha256sum "$work/store/$name.tar.gz" | awk '{print $1}') == "$sum" ]]
  tar -C "$work/store" -xzf "$work/store/$name.tar.gz"
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f\n", b - a}'
}

run_pipe() {
  rm -rf "$work/store" && mkdir -p "$work/store"
  local start end sum
  start=$(date +%s.%N)
  sum=$(curl -sS --fail --cacert "$work/ca/ca.pem" "$url/latest_checksum?$query" | awk '{print $1}')
  curl -sS --fail --cacert "$work/ca/ca.pem" "$url/latest?$query" |
    tee "$work/store/$name.tar.gz" >(sha256sum >"$work/pipe.sum") | tar -C "$work/store" -xzf -
  wait $!
  [[ $(awk '{print $1}' "$work/pipe.sum") == "$sum" ]]
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f\n", b - a}'
}

# The run just made left the whole release in the store: every part, whole.
check_store() {
  local dir
  dir=$(find "$work/store" -type f -name kestrune-part1.rpm -printf '%h\n' | head -1)
  [[ -n $dir ]] && (cd "$dir" && sha256sum --quiet -c "$work/parts.sha256") >/dev/null 2>&1 || {
    echo "$1 left a wrong store" >&2
    exit 1
  }
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
declare -A times
for _ in $(seq "$runs"); do
  for contender in kt cli pipe; do
    times[$contender]+="$("run_$contender") "
    check_store "$contender"
  done
done
med() { tr ' ' '\n' <<<"${times[$1]}" | grep . | median; }
kt=$(med kt) cli=$(med cli) pipe=$(med pipe)
tarball_mib=$(du -m "$work/service/files/$name.tar.gz" | cut -f1)

printf 'load average before: %s   after: %s\n' "$load_before" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-44s %10s\n' "release tarball (MiB)" "$tarball_mib"
printf '%-44s %10.3f\n' "kt-upgrade release selection (s)" "$kt"
printf '%-44s %10.3f\n' "cli: curl, then sha256sum, then tar xzf (s)" "$cli"
printf '%-44s %10.3f\n' "pipe: curl | tee sha256sum | tar xzf (s)" "$pipe"
printf '%-44s %10.2f\n' "kt / cli (goal <= 1.20)" "$(awk -v a="$kt" -v b="$cli" 'BEGIN {print a / b}')"
printf '%-44s %10.2f\n' "kt / pipe (goal <= 1.20)" "$(awk -v a="$kt" -v b="$pipe" 'BEGIN {print a / b}')"
printf '(median of %s runs each, alternated; every run'"'"'s store checked)\n' "$runs"
