#!/usr/bin/env bash
# Checks the Debian package that build_deb.sh made, as Debian would: control
# fields, contents and permissions, the hardening of both binaries and their
# debugging symbols, then installs it into a scratch root with dpkg, checks
# every file there, runs the installed program on an X desktop and purges it.
# Usage: check_deb.sh OUTDIR BUILD_DIR SOURCE_DIR DESKTOP_ID VERSION PYTHON E2E_SCRIPT SHOTS_DIR
set -euo pipefail
out=$1 build=$2 src=$3 id=$4 version=$5 python=$6 e2e=$7 shots=$8

for tool in dpkg-deb dpkg-buildflags file hardening-check appstreamcli groff man; do
  command -v "$tool" >/dev/null || { echo "skipped: no $tool" >&2; exit 77; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# shellcheck source=tree_checks.sh
source "$(dirname "$0")/tree_checks.sh"

# The developers' builds are hardened as the package is (dpkg-buildflags,
# hardening=+all, which debian/rules hands to CMake), but for the optimisation
# and debugging flags, which the build type sets; the release preset has the
# same flags as the dev one.
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
cxx=" $(cache_value CMAKE_CXX_FLAGS) " ld=" $(cache_value CMAKE_EXE_LINKER_FLAGS) "
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
for flag in $(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS); do
  case "$flag" in -g | -O? | -ffile-prefix-map=*) continue ;; esac
  [[ "$cxx" == *" $flag "* ]] || fail "CMAKE_CXX_FLAGS lack $flag:$cxx"
done
for flag in $(dpkg-buildflags --get LDFLAGS); do
  [[ "$ld" == *" $flag "* ]] || fail "CMAKE_EXE_LINKER_FLAGS lack $flag:$ld"
done
unset DEB_BUILD_MAINT_OPTIONS
"$python" - "$src/CMakePresets.json" <<'PY' || fail "the release preset is not hardened as the dev one"
import json, sys
presets = {p["name"]: p for p in json.load(open(sys.argv[1]))["configurePresets"]}
def flags(name):
    found = {}
    while name:
        preset = presets[name]
        for key, value in preset.get("cacheVariables", {}).items():
            found.setdefault(key, value)
        name = preset.get("inherits")
    return [found.get(key) for key in ("CMAKE_CXX_FLAGS", "CMAKE_EXE_LINKER_FLAGS")]
sys.exit(flags("release") != flags("dev") or None in flags("dev"))
PY

debversion=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
arch=$(dpkg --print-architecture)
deb=$out/tapstash_${debversion}_$arch.deb
dbgsym=$out/tapstash-dbgsym_${debversion}_$arch.deb
if [ ! -f "$deb" ]; then
  command -v dpkg-buildpackage >/dev/null || { echo "skipped: no dpkg-buildpackage" >&2; exit 77; }
  fail "no $deb"
fi
[ -f "$dbgsym" ] || fail "no $dbgsym"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tapstash ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$debversion" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
[ "$(field Priority)" = optional ] || fail "Priority: $(field Priority)"
[[ "$(field Maintainer)" =~ ^.+\ \<.+@.+\>$ ]] || fail "Maintainer: $(field Maintainer)"
description=$(field Description)
[ "$(head -n1 <<<"$description")" = "adds a bookmark to an HTML bookmark file" ] ||
  fail "Description: $(head -n1 <<<"$description")"
[ "$(wc -l <<<"$description")" -ge 4 ] || fail "the long description is missing: $description"
depends=$(field Depends)
# Worked out by dpkg-shlibdeps from the binaries' own libraries.
for lib in libc6 libqt6core6 libqt6widgets6; do
  [[ ",$depends," =~ [,\ ]$lib\ \(\>=\ [0-9] ]] || fail "Depends lacks $lib: $depends"
done
# The Wayland plugin is a package of its own, needed only without X.
[ "$(field Recommends)" = qt6-wayland ] || fail "Recommends: $(field Recommends)"

# Owned by root, with the permissions dpkg expects, and md5sums that match.
listing=$(dpkg-deb -c "$deb")
if awk '{ print $2 }' <<<"$listing" | grep -vx root/root; then
  fail "files not owned by root"
fi
odd=$(awk '$1 !~ /^(drwxr-xr-x|-rw-r--r--|lrwxrwxrwx)$/ &&
           !($1 == "-rwxr-xr-x" && $6 ~ /^\.\/usr\/lib\/tapstash\/(tapstash|winhelp)$/)' <<<"$listing")
[ -z "$odd" ] || fail "unusual permissions: $odd"
dpkg-deb -e "$deb" "$scratch/control"
[ -f "$scratch/control/md5sums" ] || fail "no md5sums"

# Installed by dpkg itself into a scratch root (the package's libraries are
# the system's, so only its dependencies are not looked for there).
root=$scratch/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --log=/dev/null --force-depends -i "$deb" >"$scratch/dpkg.log" 2>&1 ||
  { cat "$scratch/dpkg.log" >&2; fail "dpkg -i failed"; }
mkdir "$scratch/work"
TREE_CHANGELOG=changelog.Debian.gz TREE_EXTRA=share/lintian/overrides/tapstash \
  check_tree "$root/usr" "$id" "$version" "$src" "$python" "$scratch/work"
(cd "$root/var/lib/dpkg/info" && sed 's|  |  ../../../../|' tapstash.md5sums | md5sum --quiet -c) ||
  fail "installed files do not match md5sums"
for exe in tapstash winhelp; do
  file -L "$root/usr/lib/tapstash/$exe" | grep -q ', stripped' || fail "$exe is not stripped"
  if ldd "$root/usr/lib/tapstash/$exe" | grep 'not found'; then
    fail "$exe needs libraries the system lacks"
  fi
  # Debian 12's start files carry no control-flow notes: that check cannot pass.
  hardening-check --nocfprotection "$root/usr/lib/tapstash/$exe" >"$scratch/hardening" ||
    { cat "$scratch/hardening" >&2; fail "hardening-check $exe"; }
  # Its debugging symbols are in the -dbgsym package, found by its build ID.
  build_id=$(readelf -n "$root/usr/lib/tapstash/$exe" | sed -n 's/^ *Build ID: //p')
  [ -n "$build_id" ] || fail "$exe has no build ID"
  debug=./usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
  grep -qx "$debug" <(dpkg-deb --fsys-tarfile "$dbgsym" | tar -t) || fail "no $debug for $exe in the -dbgsym package"
done

# Neither package names the folder it was built in (-ffile-prefix-map).
mkdir "$scratch/dbgsym"
dpkg-deb -x "$dbgsym" "$scratch/dbgsym"
tree=$out/tapstash-$version
if grep -rlF "$tree" "$root/usr" "$scratch/dbgsym"; then fail "the build folder $tree is named in these"; fi

# The installed program, started as its desktop entry's Exec line names it
# (found along PATH, through the link in usr/bin), opens its window, finds the
# viewer and the help file beside it and shows them.
exec_line=$(sed -n 's/^Exec=//p' "$root/usr/share/applications/$id.desktop")
[ "$exec_line" = tapstash ] || fail "Exec=$exec_line"
program=$(PATH="$root/usr/bin:$PATH" command -v "$exec_line")
[ "$program" = "$root/usr/bin/tapstash" ] || fail "Exec line finds $program"
"$python" "$e2e" help --program "$program" --shots "$shots" --name deb-help

# Purged by dpkg, it leaves nothing behind.
dpkg --root="$root" --log=/dev/null -P tapstash >"$scratch/dpkg.log" 2>&1 ||
  { cat "$scratch/dpkg.log" >&2; fail "dpkg -P failed"; }
left=$(cd "$root" && find . -mindepth 1 -path ./var -prune -o -print)
[ -z "$left" ] || fail "dpkg -P left $left"

echo "ok: $(basename "$deb"), Depends: $depends"
