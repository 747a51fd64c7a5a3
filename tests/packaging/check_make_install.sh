#!/usr/bin/env bash
# make install and make uninstall (scripts/install-tree.sh): install adds its
# files and the folders it needs, uninstall takes exactly those away again,
# and root never builds in another user's tree.
# Usage: check_make_install.sh BUILD_DIR SOURCE_DIR DESKTOP_ID
set -euo pipefail
build=$1 src=$2 id=$3

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# shellcheck source=tree_checks.sh
source "$(dirname "$0")/tree_checks.sh"
tree=$src/scripts/install-tree.sh

# snapshot DIR: every path below it with its kind, mode and content.
snapshot() {
  (cd "$1" && find . -printf '%y %m %p\n' | LC_ALL=C sort &&
     find . -type f -exec md5sum {} + | LC_ALL=C sort)
}

# A prefix that already holds a few of the same folders, one of them empty,
# and a file of someone else's.
prefix=$scratch/usr
mkdir -p "$prefix/bin" "$prefix/share/man/man1" "$prefix/share/applications"
echo "[Desktop Entry]" >"$prefix/share/applications/other.desktop"
before=$(snapshot "$prefix")

"$tree" install "$build" "$prefix" >"$scratch/log" 2>&1 || { cat "$scratch/log" >&2; fail "install failed"; }
want=$( (installed_files "$id"; echo lib/tapstash/installed-files; echo share/applications/other.desktop) |
  LC_ALL=C sort)
got=$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
[ "$got" = "$want" ] || fail "make install put there:
$got
--- expected ---
$want"
[ ! -e "$build/install_manifest.txt" ] || fail "install left install_manifest.txt in the build"
# Twice is the same as once.
"$tree" install "$build" "$prefix" >"$scratch/log" 2>&1 || { cat "$scratch/log" >&2; fail "second install failed"; }
[ "$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)" = "$want" ] ||
  fail "a second install changed what is there"

"$tree" uninstall "$prefix" || fail "uninstall failed"
after=$(snapshot "$prefix")
[ "$after" = "$before" ] || fail "uninstall did not leave the prefix as it was:
$(diff <(echo "$before") <(echo "$after"))"
# A prefix that did not exist is gone again as a whole.
"$tree" install "$build" "$scratch/new/prefix" >/dev/null 2>&1 || fail "install into a new prefix failed"
"$tree" uninstall "$scratch/new/prefix" || fail "uninstall from a new prefix failed"
[ ! -e "$scratch/new" ] || fail "uninstall left $(cd "$scratch" && find new)"
# A folder install created but the user has put a file in since stays.
"$tree" install "$build" "$prefix" >/dev/null 2>&1 || fail "install failed"
echo mine >"$prefix/share/doc/tapstash/notes"
"$tree" uninstall "$prefix" || fail "uninstall failed"
[ "$(cat "$prefix/share/doc/tapstash/notes")" = mine ] || fail "uninstall took the user's file"
[ ! -e "$prefix/share/doc/tapstash/copyright" ] || fail "uninstall left copyright"

# Nothing installed: uninstall says so and fails.
code=0
"$tree" uninstall "$scratch/empty" 2>"$scratch/err" || code=$?
[ "$code" = 1 ] && grep -q 'nothing that make install put' "$scratch/err" ||
  fail "uninstall of nothing: exit $code, $(cat "$scratch/err")"
# DESTDIR is for cmake --install, not for a recorded install.
code=0
DESTDIR=$scratch/stage "$tree" install "$build" "$scratch/d" 2>"$scratch/err" || code=$?
[ "$code" = 1 ] && [ ! -e "$scratch/stage" ] && [ ! -e "$scratch/d" ] || fail "DESTDIR install: exit $code"

# A small project of its own stands in for a build where one must be up to
# date or stale on purpose.
fixture=$scratch/fixture
mkdir -p "$fixture/src"
printf 'cmake_minimum_required(VERSION 3.25)\nproject(f CXX)\nadd_executable(f f.cpp)\ninstall(TARGETS f)\n' \
  >"$fixture/src/CMakeLists.txt"
echo 'int main() {}' >"$fixture/src/f.cpp"
fixture_build() { cmake -S "$fixture/src" -B "$1" -G Ninja >/dev/null && cmake --build "$1" >/dev/null; }

# Root in a tree that belongs to another user: make install-build refuses,
# and so does make install without an up-to-date build, before building or
# installing anything. With an up-to-date build, make install installs it and
# leaves nothing of root's in that tree.
if [ "$(id -u)" = 0 ] && id nobody >/dev/null 2>&1; then
  theirs=$scratch/theirs
  mkdir -p "$theirs/scripts"
  cp "$src/Makefile" "$theirs/"
  cp "$src/scripts/install-tree.sh" "$src/scripts/setup-deps.sh" "$theirs/scripts/"
  chown -R nobody "$theirs"
  for target in install-build install; do
    code=0
    make -C "$theirs" "$target" PREFIX="$scratch/root-prefix" >"$scratch/out" 2>&1 || code=$?
    [ "$code" != 0 ] || fail "make $target as root in nobody's tree succeeded"
    grep -q 'install-build' "$scratch/out" && grep -q nobody "$scratch/out" ||
      fail "make $target as root in nobody's tree said: $(cat "$scratch/out")"
    [ ! -e "$theirs/build-release" ] && [ ! -e "$scratch/root-prefix" ] ||
      fail "make $target as root in nobody's tree built or installed something"
  done
  fixture_build "$theirs/build-release"
  chown -R nobody "$theirs"
  make -C "$theirs" install PREFIX="$scratch/root-prefix" >"$scratch/out" 2>&1 ||
    fail "make install as root of nobody's up-to-date build: $(cat "$scratch/out")"
  [ -x "$scratch/root-prefix/bin/f" ] || fail "make install as root did not install nobody's build"
  make -C "$theirs" uninstall PREFIX="$scratch/root-prefix" >"$scratch/out" 2>&1 ||
    fail "make uninstall as root: $(cat "$scratch/out")"
  [ ! -e "$scratch/root-prefix" ] || fail "make uninstall left $(cd "$scratch" && find root-prefix)"
  left=$(find "$theirs" -user root)
  [ -z "$left" ] || fail "make install as root left files of root's in nobody's tree: $left"
fi

# A build that is out of date is refused, and nothing is installed.
fixture_build "$fixture/build"
touch -d '+1 minute' "$fixture/src/f.cpp"
code=0
"$tree" install "$fixture/build" "$scratch/stale" 2>"$scratch/err" || code=$?
[ "$code" = 1 ] && grep -q 'out of date' "$scratch/err" && [ ! -e "$scratch/stale" ] ||
  fail "a stale build: exit $code, $(cat "$scratch/err")"

echo "ok: make install and make uninstall"
