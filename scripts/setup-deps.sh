#!/usr/bin/env bash
# Installs the Debian 12 packages that a make target needs; does nothing when
# they are all there already. Usage: setup-deps.sh build|test|bench|fuzz|package|format|lint
set -euo pipefail

build_pkgs=(cmake ninja-build g++ make qt6-base-dev qt6-base-dev-tools libgl-dev libxcb1-dev)
# The packaging checks: lintian, appstreamcli, hardening-check (devscripts),
# groff and man for the manual pages, the package built twice (debhelper, git,
# xz) and diffoscope to show where two builds differ; strace watches the
# command-line cases; weston and Qt's Wayland plugin for a Wayland session, and
# Xwayland for X programs on it; the GTK platform theme
# that GNOME-like desktops bring; mkfs.xfs and xfs_io for the power cuts, on a
# loop-mounted XFS image; the two browsers whose own importers read the files
# the program has added to; fluxbox, a window manager that takes a program's
# resize request whatever its hints, and i3, a tiling one; Debian's python3-dbus
# and python3-gi for the e2e listener that hears accessibility events as a
# screen reader does; wl-clipboard to copy on a Wayland compositor; FAT through
# fusefat (its images made by dosfstools) and exFAT through exfat-fuse (images
# by exfatprogs), as a USB stick is mounted, with fuse's fusermount to take them
# down.
test_pkgs=(xvfb xauth openbox fluxbox i3 wl-clipboard python3-dbus python3-gi xdotool xclip x11-utils imagemagick fonts-dejavu-core
           desktop-file-utils dpkg-dev file clang libclang-rt-14-dev util-linux
           python3 dbus-daemon dbus-bin at-spi2-core
           lintian appstream devscripts groff-base man-db strace debhelper git xz-utils
           diffoscope-minimal
           weston xwayland qt6-wayland qt6-gtk-platformtheme xfsprogs mount firefox-esr chromium
           fuse fusefat dosfstools exfat-fuse exfatprogs)
# mkfs.xfs for the reflink row, which runs on a loop-mounted XFS image; the
# startup baseline is set at the size Tapstash picks with DejaVu Sans.
bench_pkgs=(libbenchmark-dev xfsprogs mount fonts-dejavu-core)
# libFuzzer and the sanitizer runtimes for clang.
fuzz_pkgs=(clang libclang-rt-14-dev)
# The package build (make deb, scripts/build-deb.sh): dpkg-buildpackage and
# debhelper, git and xz for the upstream tarball, and the Build-Depends that
# the build set lacks (python3 and strace for the checks it runs); mmdebstrap
# and autopkgtest for scripts/deb-chroot.sh.
package_pkgs=(dpkg-dev debhelper git xz-utils python3 strace mmdebstrap autopkgtest)
# The format check and make format: Debian 12's clang-format, version 14,
# whose output is the project's style.
format_pkgs=(clang-format)
# The static check, make lint: Debian 12's clang-tidy, version 14, whose checks
# .clang-tidy names.
lint_pkgs=(clang-tidy)

want=("${build_pkgs[@]}")
for set in "$@"; do
  case "$set" in
    build) ;;
    test) want+=("${test_pkgs[@]}") ;;
    bench) want+=("${bench_pkgs[@]}") ;;
    fuzz) want+=("${fuzz_pkgs[@]}") ;;
    package) want+=("${package_pkgs[@]}") ;;
    format) want+=("${format_pkgs[@]}") ;;
    lint) want+=("${lint_pkgs[@]}") ;;
    *) echo "setup-deps: unknown set '$set'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "setup-deps: missing Debian packages: ${missing[*]}" >&2
    echo "Install them as root, then run this again:" >&2
    echo "  su -c 'apt-get install --no-install-recommends ${missing[*]}'" >&2
    exit 1
  fi
  sudo=(sudo)
fi
echo "Installing: ${missing[*]}"
# Another install running beside this one (a second checkout, a desktop's
# updater) holds dpkg's lock: wait for it instead of failing.
apt=(apt-get -o DPkg::Lock::Timeout=600)
"${sudo[@]}" "${apt[@]}" update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"
