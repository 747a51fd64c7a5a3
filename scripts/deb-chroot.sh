#!/usr/bin/env bash
# Builds the package as Debian's build machines do, then installs it as a
# user would, each in a fresh Debian 12 chroot made by mmdebstrap from this
# machine's own apt sources. As root.
#
#   deb-chroot.sh OUTDIR
#
# 1. The source package from what HEAD holds (scripts/build-deb.sh -S).
# 2. A build chroot with build-essential alone, then the Build-Depends of the
#    .dsc (apt-get build-dep), /proc mounted; the package is unpacked and
#    built there by a user other than root, the checks included, so a
#    missing Build-Depends fails the build and the root-only tests skip.
# 3. A plain system (the packages of priority important, systemd among
#    them, and what they recommend, as on an installed Debian): apt install of the .deb (with its
#    recommendations, as apt does), apt purge, apt autoremove must leave its
#    files as they were;
#    then autopkgtest runs debian/tests on the installed package there.
# Each step's time is printed; the packages, the logs and the chroots' file
# lists land in OUTDIR. The chroots are removed at the end.
set -euo pipefail
me=$(basename "$0")
die() { echo "$me: $*" >&2; exit 1; }
[ $# = 1 ] || die "usage: $me OUTDIR"
[ "$(id -u)" = 0 ] || die "mmdebstrap and chroot need root"
for tool in mmdebstrap autopkgtest dpkg-buildpackage git; do
  command -v "$tool" >/dev/null || die "no $tool: scripts/setup-deps.sh package"
done

top=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
scratch=$(mktemp -d /var/tmp/tapstash-chroot.XXXXXX)
mounted=()
cleanup() {
  local m
  for m in "${mounted[@]}"; do umount -l "$m" 2>/dev/null || true; done
  rm -rf --one-file-system "$scratch"
}
trap cleanup EXIT

# The machine's own apt sources, as they are configured.
sources=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$file" ] && grep -qv '^\s*\(#\|$\)' "$file" && sources+=("$file")
done
[ ${#sources[@]} -gt 0 ] || die "no apt sources in /etc/apt"

step_start=
step() { step_start=$(date +%s); echo "== $me: $*"; }
took() { echo "== $me: $1 took $(($(date +%s) - step_start)) s"; }

step "the source package"
"$top/scripts/build-deb.sh" "$scratch/source" -S -d >"$out/source.log" 2>&1 ||
  { tail -n 40 "$out/source.log" >&2; die "the source package failed (see $out/source.log)"; }
version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
upstream=${version%-*}
arch=$(dpkg --print-architecture)
dsc=tapstash_$version.dsc
took "the source package"

start=$(date +%s)
step "the build chroot"
build=$scratch/build
mmdebstrap --variant=buildd --mode=root bookworm "$build" "${sources[@]}" >"$out/mmdebstrap-build.log" 2>&1 ||
  { tail -n 40 "$out/mmdebstrap-build.log" >&2; die "mmdebstrap failed"; }
mount -t proc proc "$build/proc"
mounted=("$build/proc" "${mounted[@]}")
mkdir -p "$build/build"
(cd "$scratch/source" && cp "$dsc" "tapstash_$upstream.orig.tar.xz" "tapstash_$version.debian.tar.xz" "$build/build/")
# mmdebstrap leaves no package lists behind.
chroot "$build" sh -c "apt-get update -q && apt-get build-dep -y -q /build/$dsc" >"$out/build-dep.log" 2>&1 ||
  { tail -n 40 "$out/build-dep.log" >&2; die "apt-get build-dep failed"; }
# The build user, as on Debian's build machines: not root, a home of its own.
echo 'builder:x:1000:1000:builder:/home/builder:/bin/sh' >>"$build/etc/passwd"
echo 'builder:x:1000:' >>"$build/etc/group"
mkdir -p "$build/home/builder"
chown -R 1000:1000 "$build/home/builder" "$build/build"
took "the build chroot"

step "the build, as builder"
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
chroot --userspec=1000:1000 "$build" env -i HOME=/home/builder PATH=/usr/bin:/bin LANG=C.UTF-8 \
  DEB_BUILD_OPTIONS="parallel=$jobs" \
  sh -c "cd /build && dpkg-source -x $dsc && cd tapstash-$upstream && dpkg-buildpackage -us -uc" \
  >"$out/build.log" 2>&1 || { tail -n 60 "$out/build.log" >&2; die "the build failed (see $out/build.log)"; }
took "the build, as builder"
echo "== $me: chroot, Build-Depends and build took $(($(date +%s) - start)) s"
cp "$build"/build/*.deb "$build"/build/*.dsc "$build"/build/*.tar.xz "$build"/build/*.changes \
   "$build"/build/*.buildinfo "$out/"
grep -E '^(dh_auto_test: skipping|SKIP +:)' "$out/build.log" | sed "s/^/$me: /" || true
umount "$build/proc"
mounted=("${mounted[@]:1}")
rm -rf --one-file-system "$build"

step "install, purge and autoremove"
run=$scratch/run
mmdebstrap --variant=important --aptopt='APT::Install-Recommends "true"' --mode=root bookworm "$run" "${sources[@]}" >"$out/mmdebstrap-run.log" 2>&1 ||
  { tail -n 40 "$out/mmdebstrap-run.log" >&2; die "mmdebstrap failed"; }
mount -t proc proc "$run/proc"
mounted=("$run/proc" "${mounted[@]}")
# Every file with its kind, mode, owner and content, but apt's and dpkg's own
# records and caches, ldconfig's cache, the logs and the scratch folders.
skip='\( -path /proc -o -path /tmp -o -path /var/tmp -o -path /run -o -path /root -o -path /var/log \
  -o -path /var/cache/apt -o -path /var/lib/apt -o -path /var/lib/dpkg -o -path /var/cache/debconf \
  -o -path /var/cache/ldconfig \) -prune -o'
snapshot() {
  chroot "$run" sh -c "find / -xdev $skip -printf '%y %m %u:%g %p\n' | LC_ALL=C sort
    find / -xdev $skip -type f -exec md5sum {} + | LC_ALL=C sort"
}
chroot "$run" apt-get update -q >"$out/install.log" 2>&1 || die "apt-get update failed"
snapshot >"$out/files-before"
deb=tapstash_${version}_$arch.deb
cp "$out/$deb" "$run/tmp/"
chroot "$run" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "/tmp/$deb" >>"$out/install.log" 2>&1 ||
  { tail -n 40 "$out/install.log" >&2; die "apt install failed"; }
rm "$run/tmp/$deb"
chroot "$run" tapstash --version | grep -qx "tapstash $upstream" || die "the installed tapstash --version"
chroot "$run" env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q tapstash >"$out/purge.log" 2>&1 ||
  { tail -n 40 "$out/purge.log" >&2; die "apt purge failed"; }
chroot "$run" env DEBIAN_FRONTEND=noninteractive apt-get autoremove --purge -y -q >>"$out/purge.log" 2>&1 ||
  { tail -n 40 "$out/purge.log" >&2; die "apt autoremove failed"; }
snapshot >"$out/files-after"
if ! diff -u "$out/files-before" "$out/files-after" >"$out/files.diff"; then
  head -n 60 "$out/files.diff" >&2
  die "install, purge and autoremove changed the system's files (see $out/files.diff)"
fi
echo "== $me: $(grep -c '^Unpacking' "$out/install.log") packages installed, all taken away again"
took "install, purge and autoremove"

step "autopkgtest"
# /proc stays: the program, as any, expects it (its own path, the backup's
# link of an unnamed file).
rm -rf "$out/autopkgtest"
autopkgtest --output-dir="$out/autopkgtest" "$out/$deb" "$out/$dsc" -- chroot "$run" \
  >"$out/autopkgtest.log" 2>&1 || { tail -n 40 "$out/autopkgtest.log" >&2; die "autopkgtest failed"; }
sed "s/^/$me: autopkgtest: /" "$out/autopkgtest/summary"
took "autopkgtest"
