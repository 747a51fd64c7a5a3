#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks what lands where.
# Usage: check_install.sh BUILD_DIR SOURCE_DIR DESKTOP_ID VERSION PYTHON
set -euo pipefail
build=$1 src=$2 id=$3 version=$4 python=$5

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# shellcheck source=tree_checks.sh
source "$(dirname "$0")/tree_checks.sh"

prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log" >&2; fail "cmake --install failed"; }
mkdir "$scratch/work"
check_tree "$prefix" "$id" "$version" "$src" "$python" "$scratch/work"

# The program, the viewer and the help file side by side; bin/ holds a
# relative link, so the tree still works when moved (DESTDIR, a package).
lib=$prefix/lib/tapstash
for exe in tapstash winhelp; do
  [ -f "$lib/$exe" ] && [ ! -L "$lib/$exe" ] || fail "$lib/$exe is not a file"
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

# The icons in the tree are what the drawing script draws, byte for byte.
"$python" "$src/icons/make-icons.py" "$scratch/icons"
for icon in tapstash-16.png tapstash-32.png tapstash-48.png tapstash-64.png tapstash-128.png \
            tapstash-256.png tapstash.svg; do
  cmp -s "$scratch/icons/$icon" "$src/icons/$icon" ||
    fail "icons/$icon is not what make-icons.py draws"
done

echo "ok: install tree in $prefix"
