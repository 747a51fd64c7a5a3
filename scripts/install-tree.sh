#!/usr/bin/env bash
# What `make install`, `make install-build` and `make uninstall` do.
#
#   install-tree.sh may-build             exit 0 when the caller may build in
#                                         this tree: it is the tree's owner
#   install-tree.sh install BUILD PREFIX  installs the built tree BUILD into
#                                         PREFIX and records what it adds
#   install-tree.sh uninstall PREFIX      takes exactly that away again
#
# install builds nothing: run as root in someone else's tree, a build would
# leave root-owned files there and break that user's next build. The record,
# PREFIX/lib/tapstash/installed-files, lists the files install wrote and the
# folders it had to create, so uninstall needs no build: this script from
# any checkout takes it away.
set -euo pipefail
umask 022

top=$(cd "$(dirname "$0")/.." && pwd)
me=$(basename "$0")
die() { echo "$me: $*" >&2; exit 1; }

owner() { stat -c %U "$top"; }
may_build() { [ "$(id -u)" = "$(stat -c %u "$top")" ]; }

record_of() { echo "$1/lib/tapstash/installed-files"; }

# Up to date: ninja has nothing to do, not even re-running CMake.
up_to_date() {
  [ -f "$1/build.ninja" ] && [ "$(cmake --build "$1" -- -n 2>&1)" = "ninja: no work to do." ]
}

remove_installed() {
  local prefix=$1 record line
  local -a lines dirs=()
  record=$(record_of "$prefix")
  [ -f "$record" ] || die "nothing that make install put in $prefix (no $record)"
  mapfile -t lines <"$record"
  # Files first (the record among them), then the folders install created,
  # deepest first, each only if nothing else has been put in it since.
  for line in "${lines[@]}"; do
    case "$line" in
      "f "*) rm -f -- "${line#f }" ;;
      "d "*) dirs+=("${line#d }") ;;
    esac
  done
  printf '%s\n' "${dirs[@]}" | LC_ALL=C sort -r | while IFS= read -r line; do
    [ -z "$line" ] || rmdir --ignore-fail-on-non-empty -- "$line"
  done
}

install_built() {
  local build=$1 prefix=$2 dir
  [ -z "${DESTDIR:-}" ] ||
    die "DESTDIR is not for make install; stage with: DESTDIR=... cmake --install $build --prefix $prefix"
  case "$prefix" in /*) ;; *) die "PREFIX must be an absolute path, not $prefix" ;; esac
  build=$(cd "$build" 2>/dev/null && pwd) ||
    die "no build in $1: run make install-build as $(owner) first"
  if ! up_to_date "$build"; then
    may_build || die "$build is out of date, and $(id -un) does not build in $(owner)'s tree: run make install-build as $(owner) first"
    die "$build is out of date: run make install-build first"
  fi

  # A second install replaces the first one whole.
  if [ -f "$(record_of "$prefix")" ]; then
    remove_installed "$prefix"
  fi

  # The folders this install will create: those of a staged copy missing
  # under PREFIX, and PREFIX itself with any missing parents.
  stage=$(mktemp -d)
  record=$(mktemp)
  trap 'rm -rf "$stage" "$record"' EXIT
  DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >/dev/null
  dir=$prefix
  while [ ! -d "$dir" ]; do
    echo "d $dir" >>"$record"
    dir=$(dirname "$dir")
  done
  (cd "$stage$prefix" && find . -mindepth 1 -type d | sed 's|^\./||') | while IFS= read -r dir; do
    [ -d "$prefix/$dir" ] || echo "d $prefix/$dir"
  done >>"$record"
  # The record's own folder, should the build not install into it.
  dir=$(dirname "$(record_of "$prefix")")
  while [ "$dir" != "$prefix" ] && [ ! -d "$dir" ] && [ ! -d "$stage$dir" ]; do
    echo "d $dir" >>"$record"
    dir=$(dirname "$dir")
  done

  cmake --install "$build" --prefix "$prefix"
  awk '{ print "f " $0 }' "$build/install_manifest.txt" >>"$record"
  # The manifest would stay behind owned by whoever installed, in a build
  # folder that may be someone else's; the record replaces it.
  rm -f "$build/install_manifest.txt"
  echo "f $(record_of "$prefix")" >>"$record"
  mkdir -p "$(dirname "$(record_of "$prefix")")"
  install -m 644 "$record" "$(record_of "$prefix")"
  echo "Installed into $prefix; make uninstall PREFIX=$prefix takes it away again."
}

case "${1:-}" in
  may-build) may_build ;;
  install) [ $# -eq 3 ] || die "usage: $me install BUILD PREFIX"; install_built "$2" "$3" ;;
  uninstall) [ $# -eq 2 ] || die "usage: $me uninstall PREFIX"; remove_installed "$2" ;;
  *) die "usage: $me may-build | install BUILD PREFIX | uninstall PREFIX" ;;
esac
