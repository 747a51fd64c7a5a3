# Checks of an installed tree, shared by the install and package tests.
# Source it; the caller defines fail().

# The changelog's name under share/doc/tapstash: make install's; the package's
# is changelog.Debian.gz, as Debian names a changelog that is the package's.
TREE_CHANGELOG=${TREE_CHANGELOG:-changelog.gz}
# Files a package adds to them (its lintian overrides), one a line.
TREE_EXTRA=${TREE_EXTRA:-}

# The files an install puts under its prefix, sorted.
# Usage: installed_files DESKTOP_ID
installed_files() {
  local id=$1 size
  {
    printf '%s\n' bin/tapstash lib/tapstash/tapstash lib/tapstash/tapstash.hlp \
      lib/tapstash/winhelp "share/applications/$id.desktop" "share/metainfo/$id.metainfo.xml" \
      "share/doc/tapstash/$TREE_CHANGELOG" share/doc/tapstash/copyright \
      share/man/man1/tapstash.1.gz share/man/man1/winhelp.1.gz \
      share/icons/hicolor/scalable/apps/tapstash.svg
    for size in 16 32 48 64 128 256; do
      echo "share/icons/hicolor/${size}x${size}/apps/tapstash.png"
    done
    [ -z "$TREE_EXTRA" ] || echo "$TREE_EXTRA"
  } | LC_ALL=C sort
}

# Everything under PREFIX that check_tree looks at, as a user's desktop, a
# software centre, man and dpkg would read it.
# Usage: check_tree PREFIX DESKTOP_ID VERSION SOURCE_DIR PYTHON WORK_DIR
check_tree() {
  local prefix=$1 id=$2 version=$3 src=$4 python=$5 scratch=$6 got want report page size icon info

  # Every file, and nothing else; ordinary permissions whatever the umask.
  got=$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
  want=$(installed_files "$id")
  [ "$got" = "$want" ] || fail "installed files differ:
$got
--- expected ---
$want"
  got=$(cd "$prefix" && find . -mindepth 1 \( -type d ! -perm 755 \) -o \
    \( -type f ! -perm 644 ! -path ./lib/tapstash/tapstash ! -path ./lib/tapstash/winhelp \) -o \
    \( -type f \( -path ./lib/tapstash/tapstash -o -path ./lib/tapstash/winhelp \) ! -perm 755 \))
  [ -z "$got" ] || fail "unusual permissions: $got"

  # The menu entry: valid without even a hint, and tied to the program, its
  # icon and its windows.
  local entry=$prefix/share/applications/$id.desktop line
  report=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $report"
  [ -z "$report" ] || fail "desktop-file-validate: $report"
  for line in Type=Application Name=Tapstash Exec=tapstash TryExec=tapstash Icon=tapstash \
              Terminal=false StartupNotify=true "StartupWMClass=$id"; do
    grep -qx "$line" "$entry" || fail "desktop entry lacks $line"
  done
  grep -q '^Comment=.' "$entry" || fail "desktop entry has no Comment"
  for word in bookmark link URL; do
    grep -q "^Keywords=\(.*;\)\?$word;" "$entry" || fail "desktop entry's Keywords lack $word"
  done

  # The metainfo: neither errors nor warnings (infos and pedantic notes may
  # stay), and it finds its desktop entry in the tree.
  local metainfo=$prefix/share/metainfo/$id.metainfo.xml
  report=$(appstreamcli validate --no-net "$metainfo" 2>&1) || fail "appstreamcli validate: $report"
  if grep -E '^[EW]:' <<<"$report"; then fail "appstreamcli validate: $report"; fi
  report=$(appstreamcli validate-tree --no-net "$prefix" 2>&1) || fail "appstreamcli validate-tree: $report"
  if grep -E '^ *[EW]:' <<<"$report"; then fail "appstreamcli validate-tree: $report"; fi

  # The changelog dpkg and lintian read, and the release it names (less the
  # package's revision).
  local changelog=$prefix/share/doc/tapstash/$TREE_CHANGELOG
  gzip -t "$changelog" || fail "$TREE_CHANGELOG is no gzip file"
  zcat "$changelog" >"$scratch/changelog"
  local logged
  logged=$(dpkg-parsechangelog -l "$scratch/changelog" -S Version)
  [[ "$logged" =~ ^${version//./\\.}-[0-9]+$ ]] || fail "changelog's version $logged is not $version-N"
  local released
  released=$(date -u -d "$(dpkg-parsechangelog -l "$scratch/changelog" -S Date)" +%F)

  "$python" - "$metainfo" "$id" "$version" "$released" <<'PY' || fail "metainfo: see above"
import sys
import xml.etree.ElementTree as ET

path, cid, version, released = sys.argv[1:]
root = ET.parse(path).getroot()
def text(tag):
    found = root.find(tag)
    return None if found is None else (found.text or "").strip()
checks = {
    "type": (root.get("type"), "desktop-application"),
    "id": (text("id"), cid),
    "metadata_license": (text("metadata_license"), "CC0-1.0"),
    "project_license": (text("project_license"), "MIT"),
    "launchable": (text("launchable[@type='desktop-id']"), cid + ".desktop"),
    "provides/binary": (text("provides/binary"), "tapstash"),
    "content_rating": (root.find("content_rating") is not None
                       and root.find("content_rating").get("type"), "oars-1.1"),
    "first release": (root.find("releases/release") is not None
                      and root.find("releases/release").get("version"), version),
    "its date": (root.find("releases/release") is not None
                 and root.find("releases/release").get("date"), released),
    "screenshots": (root.find("screenshots"), None),
}
bad = [f"{k}: {got!r}, not {want!r}" for k, (got, want) in checks.items() if got != want]
for tag in ("name", "summary", "description"):
    node = root.find(tag)
    if node is None or not "".join(node.itertext()).strip():
        bad.append(f"no {tag}")
print("\n".join(bad), file=sys.stderr)
sys.exit(1 if bad else 0)
PY

  # The machine-readable copyright file, its licence text LICENSE's own.
  local copyright=$prefix/share/doc/tapstash/copyright
  [ "$(head -n1 "$copyright")" = \
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
    fail "copyright: $(head -n1 "$copyright")"
  grep -qx 'Files: \*' "$copyright" || fail "copyright has no Files: * paragraph"
  [ "$(grep -c '^License: MIT$' "$copyright")" = 2 ] || fail "copyright does not name MIT twice"
  # In the file's own form: each line after one blank, an empty line as " .".
  awk 'f { print } /^License: MIT$/ { f = ++n == 2 }' "$copyright" >"$scratch/licence"
  sed '1,/^Copyright /d' "$src/LICENSE" | sed '1{/^$/d}' | sed 's/^$/./; s/^/ /' >"$scratch/LICENSE"
  cmp -s "$scratch/licence" "$scratch/LICENSE" || fail "copyright's licence text is not LICENSE's:
$(diff "$scratch/LICENSE" "$scratch/licence")"

  # The manual pages: clean for groff's every warning and for man, and they
  # say what the program does, its files, environment and exit codes.
  for page in tapstash winhelp; do
    local gz=$prefix/share/man/man1/$page.1.gz
    gzip -t "$gz" || fail "$page.1.gz is no gzip file"
    report=$(zcat "$gz" | LC_ALL=C.UTF-8 groff -ww -z -man -Tutf8 2>&1) || fail "groff on $page.1: $report"
    [ -z "$report" ] || fail "groff on $page.1: $report"
    report=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$gz" 2>&1 >"$scratch/$page.txt") ||
      fail "man -l $page.1: $report"
    [ -z "$report" ] || fail "man -l $page.1: $report"
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS FILES ENVIRONMENT 'EXIT STATUS' 'SEE ALSO'; do
      grep -qx "$section" "$scratch/$page.txt" || fail "$page.1 has no $section section"
    done
    grep -q "^ *$page - " "$scratch/$page.txt" || fail "$page.1's NAME line"
    grep -q "$page $version\|tapstash $version" "$scratch/$page.txt" || fail "$page.1 names no version"
    grep -q 'QT_QPA_PLATFORM' "$scratch/$page.txt" || fail "$page.1 does not name QT_QPA_PLATFORM"
  done
  for says in XDG_CONFIG_HOME Tapstash/Tapstash.ini bookmark.bak tapstash.hlp --help --version; do
    grep -qF -- "$says" "$scratch/tapstash.txt" || fail "tapstash.1 does not say $says"
  done

  # The icons: the windows' 16-colour drawings, the larger sizes in full
  # colour at their own sizes, and the scalable one; each the tree's own.
  for size in 16 32 48 64 128 256; do
    icon=$prefix/share/icons/hicolor/${size}x${size}/apps/tapstash.png
    info=$(identify -format '%w %h %[png:IHDR.color_type] %[png:IHDR.bit_depth]' "$icon")
    cmp -s "$icon" "$src/icons/tapstash-$size.png" || fail "$icon is not icons/tapstash-$size.png"
    if [ "$size" -le 32 ]; then
      [ "$info" = "$size $size 3 (Indexed) 4" ] || fail "$icon: $info"
    else
      [ "$info" = "$size $size 6 (RGBA) 8" ] || fail "$icon: $info"
    fi
  done
  icon=$prefix/share/icons/hicolor/scalable/apps/tapstash.svg
  cmp -s "$icon" "$src/icons/tapstash.svg" || fail "$icon is not icons/tapstash.svg"
  "$python" -c 'import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
sys.exit(root.tag != "{http://www.w3.org/2000/svg}svg" or root.get("viewBox") != "0 0 256 256")' \
    "$icon" || fail "$icon is no square SVG"
}
