#!/usr/bin/env bash
# The same source built again, later, in another folder, with another umask,
# time zone and locale, gives the same packages byte for byte; diffoscope
# shows where they differ when they do.
# Usage: check_deb_reproducible.sh FIRST_OUTDIR SOURCE_DIR
set -euo pipefail
first=$1 src=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
second=$scratch/a/much/longer/folder/elsewhere
code=0
LC_ALL=C.UTF-8 bash "$(dirname "$0")/build_deb.sh" "$second" "$src" 077 Pacific/Kiritimati || code=$?
[ "$code" = 0 ] || exit "$code"

version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
arch=$(dpkg --print-architecture)
same=0
for name in "tapstash_${version}_$arch.deb" "tapstash-dbgsym_${version}_$arch.deb"; do
  [ -f "$first/$name" ] || fail "the first build made no $name"
  [ -f "$second/$name" ] || fail "the second build made no $name"
  if cmp "$first/$name" "$second/$name"; then
    same=$((same + 1))
  elif command -v diffoscope >/dev/null; then
    diffoscope --text - "$first/$name" "$second/$name" | head -n 200 >&2 || true
  fi
done
[ "$same" = 2 ] || fail "the two builds differ"
echo "ok: both builds gave the same bytes: $(cd "$second" && sha256sum ./*.deb)"
