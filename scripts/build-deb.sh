#!/usr/bin/env bash
# Builds the Debian source package and the binary packages the way a
# distribution does: an upstream tarball, the debian/ folder beside it, and
# dpkg-buildpackage on the tree they unpack to.
#
#   build-deb.sh [--worktree] OUTDIR [dpkg-buildpackage options...]
#
# The upstream tarball tapstash_VERSION.orig.tar.xz is what git archive makes
# of HEAD, without debian/ (which the source package carries in its own
# tarball); with --worktree, of the tracked files as they stand now, edits not
# yet committed included (git stash create; files not yet added to git are
# left out). Everything lands in OUTDIR: the tarballs and the .dsc, the .deb
# files, the .buildinfo and the .changes; the tree is OUTDIR/tapstash-VERSION.
set -euo pipefail
me=$(basename "$0")
die() { echo "$me: $*" >&2; exit 1; }

worktree=
if [ "${1-}" = --worktree ]; then worktree=1; shift; fi
[ $# -ge 1 ] || die "usage: $me [--worktree] OUTDIR [dpkg-buildpackage options...]"
out=$1
shift

top=$(cd "$(dirname "$0")/.." && pwd)
git -C "$top" rev-parse --git-dir >/dev/null 2>&1 || die "$top is no git checkout"
version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
upstream=${version%-*}
rev=HEAD
if [ -n "$worktree" ]; then
  rev=$(git -C "$top" stash create)
  rev=${rev:-HEAD}
elif [ -n "$(git -C "$top" status --porcelain --untracked-files=no)" ]; then
  echo "$me: building what HEAD holds; edits not yet committed are left out" >&2
fi

mkdir -p "$out"
out=$(cd "$out" && pwd)
tree=$out/tapstash-$upstream
orig=$out/tapstash_$upstream.orig.tar.xz
rm -rf "$tree" "$orig"
# git archive gives every file the commit's time and its mode from git, so
# the same commit gives the same tarball.
git -C "$top" archive --prefix="tapstash-$upstream/" "$rev" -- . ':(exclude)debian' |
  xz -6 -T1 >"$orig"
tar -x -C "$out" -f "$orig"
git -C "$top" archive --prefix="tapstash-$upstream/" "$rev" -- debian | tar -x -C "$out"

cd "$tree"
dpkg-buildpackage -us -uc "$@"
