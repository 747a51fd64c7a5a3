#!/usr/bin/env bash
# Builds the source and binary packages from the tracked files of SOURCE_DIR
# into OUTDIR (scripts/build-deb.sh --worktree), without the checks, which
# ctest runs on its own build: with the umask and time zone given, so that
# two builds can differ in them.
# Usage: build_deb.sh OUTDIR SOURCE_DIR UMASK TZ
set -euo pipefail
out=$1 src=$2 mask=$3 zone=$4

for tool in dpkg-buildpackage dpkg-checkbuilddeps dh git xz; do
  command -v "$tool" >/dev/null || { echo "skipped: no $tool" >&2; exit 77; }
done
(cd "$src" && dpkg-checkbuilddeps) || { echo "skipped: Build-Depends missing" >&2; exit 77; }

rm -rf "$out"
mkdir -p "$out"
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
umask "$mask"
if ! TZ=$zone DEB_BUILD_OPTIONS="nocheck parallel=$jobs" "$src/scripts/build-deb.sh" --worktree \
  "$out" >"$out/build.log" 2>&1; then
  tail -n 60 "$out/build.log" >&2
  echo "FAIL: the package build failed (all of it in $out/build.log)" >&2
  exit 1
fi
echo "ok: built in $out (umask $mask, TZ=$zone)"
