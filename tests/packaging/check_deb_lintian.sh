#!/usr/bin/env bash
# lintian on the source package, the upload and the binary package: not one
# error or warning; the informational and pedantic tags are shown.
# Usage: check_deb_lintian.sh OUTDIR SOURCE_DIR
set -euo pipefail
out=$1 src=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v lintian >/dev/null || { echo "skipped: no lintian" >&2; exit 77; }

version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
arch=$(dpkg --print-architecture)
files=("$out/tapstash_$version.dsc" "$out/tapstash_${version}_$arch.changes"
       "$out/tapstash_${version}_$arch.deb")
for file in "${files[@]}"; do
  [ -f "$file" ] || { command -v dpkg-buildpackage >/dev/null || exit 77; fail "no $file"; }
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
lintian --pedantic -I "${files[@]}" >"$scratch/lintian" 2>"$scratch/lintian.err" ||
  { cat "$scratch/lintian" "$scratch/lintian.err" >&2; fail "lintian failed"; }
if grep -E '^[EW]:' "$scratch/lintian"; then fail "lintian reports errors or warnings"; fi
sed 's/^/lintian: /' "$scratch/lintian"
echo "ok: lintian on $(cd "$out" && echo "${files[@]##*/}")"
