#!/usr/bin/env bash
# Builds the Debian package from this build folder, checks its control fields
# and contents, unpacks it and runs the unpacked program on an X desktop.
# Usage: check_deb.sh BUILD_DIR VERSION PYTHON E2E_SCRIPT SHOTS_DIR
set -euo pipefail
build=$1 version=$2 python=$3 e2e=$4 shots=$5

for tool in cpack dpkg-deb dpkg-shlibdeps file; do
  command -v "$tool" >/dev/null || { echo "skipped: no $tool" >&2; exit 77; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
debs=("$scratch"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made ${#debs[@]} packages"
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "tapstash_${version}_${arch}.deb" ] || fail "package named $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tapstash ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[[ "$(field Maintainer)" =~ ^.+\ \<.+@.+\>$ ]] || fail "Maintainer: $(field Maintainer)"
[ -n "$(field Description)" ] || fail "no Description"
depends=$(field Depends)
# Worked out by dpkg-shlibdeps from the binaries' own libraries.
for lib in libc6 libqt6core6 libqt6widgets6; do
  [[ ",$depends," =~ [,\ ]$lib\ \(\>=\ [0-9] ]] || fail "Depends lacks $lib: $depends"
done

# Contents: the install tree under /usr, owned by root, binaries stripped.
want="./usr/bin/tapstash -> ../lib/tapstash/tapstash
./usr/lib/tapstash/tapstash
./usr/lib/tapstash/tapstash.hlp
./usr/lib/tapstash/winhelp
./usr/share/applications/tapstash.desktop
./usr/share/icons/hicolor/16x16/apps/tapstash.png
./usr/share/icons/hicolor/32x32/apps/tapstash.png"
listing=$(dpkg-deb -c "$deb")
got=$(awk '$1 !~ /^d/ { $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }' <<<"$listing" | LC_ALL=C sort)
[ "$got" = "$want" ] || fail "package contents differ:
$got
--- expected ---
$want"
if awk '{ print $2 }' <<<"$listing" | grep -vx root/root; then
  fail "files not owned by root"
fi

root=$scratch/root
dpkg -x "$deb" "$root"
for exe in tapstash winhelp; do
  file -L "$root/usr/lib/tapstash/$exe" | grep -q ', stripped' || fail "$exe is not stripped"
  if ldd "$root/usr/lib/tapstash/$exe" | grep 'not found'; then
    fail "$exe needs libraries the system lacks"
  fi
done

# The unpacked program, started as its desktop entry's Exec line names it
# (found along PATH, through the link in usr/bin), opens its window, finds the
# viewer and the help file beside it and shows them.
exec_line=$(sed -n 's/^Exec=//p' "$root/usr/share/applications/tapstash.desktop")
[ "$exec_line" = tapstash ] || fail "Exec=$exec_line"
program=$(PATH="$root/usr/bin:$PATH" command -v "$exec_line")
[ "$program" = "$root/usr/bin/tapstash" ] || fail "Exec line finds $program"
"$python" "$e2e" help --program "$program" --shots "$shots" --name deb-help

echo "ok: $(basename "$deb"), Depends: $depends"
