#!/usr/bin/env bash
# Installs the Debian 12 packages that a make target needs; does nothing when
# they are all there already. Usage: setup-deps.sh build|test|bench|fuzz|package
set -euo pipefail

build_pkgs=(cmake ninja-build g++ make qt6-base-dev qt6-base-dev-tools libgl-dev libxcb1-dev)
test_pkgs=(xvfb xauth openbox xdotool xclip x11-utils imagemagick fonts-dejavu-core
           desktop-file-utils dpkg-dev file clang libclang-rt-14-dev util-linux
           python3 dbus-daemon dbus-bin at-spi2-core
           weston qt6-wayland qt6-gtk-platformtheme)
bench_pkgs=(libbenchmark-dev)
# libFuzzer and the sanitizer runtimes for clang.
fuzz_pkgs=(clang libclang-rt-14-dev)
# cpack's DEB generator runs dpkg-shlibdeps and needs file(1) for it.
package_pkgs=(dpkg-dev file)

want=("${build_pkgs[@]}")
for set in "$@"; do
  case "$set" in
    build) ;;
    test) want+=("${test_pkgs[@]}") ;;
    bench) want+=("${bench_pkgs[@]}") ;;
    fuzz) want+=("${fuzz_pkgs[@]}") ;;
    package) want+=("${package_pkgs[@]}") ;;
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

echo "Installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
# Another install running beside this one (a second checkout, a desktop's
# updater) holds dpkg's lock: wait for it instead of failing.
apt=(apt-get -o DPkg::Lock::Timeout=600)
"${sudo[@]}" "${apt[@]}" update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"
