#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks what lands where.
# Usage: check_install.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 src=$2

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log" >&2; fail "cmake --install failed"; }

# Everything installed, and nothing else.
want="bin/tapstash
lib/tapstash/tapstash
lib/tapstash/tapstash.hlp
lib/tapstash/winhelp
share/applications/tapstash.desktop
share/icons/hicolor/16x16/apps/tapstash.png
share/icons/hicolor/32x32/apps/tapstash.png"
got=$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
[ "$got" = "$want" ] || fail "installed files differ:
$got
--- expected ---
$want"

# The program, the viewer and the help file side by side; bin/ holds a
# relative link, so the tree still works when moved (DESTDIR, a package).
lib=$prefix/lib/tapstash
for exe in tapstash winhelp; do
  [ -f "$lib/$exe" ] && [ ! -L "$lib/$exe" ] && [ -x "$lib/$exe" ] ||
    fail "$lib/$exe is not an executable file"
  cmp -s "$lib/$exe" "$build/bin/$exe" || fail "installed $exe is not the built one"
  if readelf -d "$lib/$exe" | grep -E 'RPATH|RUNPATH'; then
    fail "$exe carries a run path"
  fi
done
cmp -s "$lib/tapstash.hlp" "$build/bin/tapstash.hlp" || fail "tapstash.hlp differs from the built one"
[ -L "$prefix/bin/tapstash" ] || fail "bin/tapstash is not a link"
[ "$(readlink "$prefix/bin/tapstash")" = ../lib/tapstash/tapstash ] ||
  fail "bin/tapstash points to $(readlink "$prefix/bin/tapstash")"
[ "$(realpath "$prefix/bin/tapstash")" = "$(realpath "$lib/tapstash")" ] ||
  fail "bin/tapstash does not lead to the program"

# The desktop entry: valid, without even a hint, and naming the program and icon.
entry=$prefix/share/applications/tapstash.desktop
report=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $report"
[ -z "$report" ] || fail "desktop-file-validate: $report"
for line in Type=Application Name=Tapstash Exec=tapstash Icon=tapstash Terminal=false; do
  grep -qx "$line" "$entry" || fail "desktop entry lacks $line"
done
grep -q '^Comment=.' "$entry" || fail "desktop entry has no Comment"

# The icons: the drawn images, at their sizes, on a 16-colour palette.
for size in 16 32; do
  icon=$prefix/share/icons/hicolor/${size}x${size}/apps/tapstash.png
  cmp -s "$icon" "$src/app/icons/tapstash-$size.png" || fail "$icon is not app/icons/tapstash-$size.png"
  info=$(identify -format '%w %h %[png:IHDR.color_type] %[png:IHDR.bit_depth] %[png:PLTE.number_colors]' "$icon")
  [ "$info" = "$size $size 3 (Indexed) 4 16" ] || fail "$icon: $info"
done

echo "ok: install tree in $prefix"
