#!/usr/bin/env bash
# clang-tidy with the checks of .clang-tidy over the program's own code: each
# source of the product folders in the dev build's compile_commands.json, and
# the headers of those folders that they include. Tests, benchmarks, code that
# moc, uic and rcc generate, and Qt's headers are not checked. One clang-tidy
# runs per CPU; any finding fails the run. clang-tidy versions differ in their
# checks: the set is that of Debian 12's clang-tidy, version 14, which
# setup-deps.sh lint installs.
#
# Usage: lint.sh [SOURCE...]   (default: every product source)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=build
folders=(bookmarks settings platform app about help cli icons)

# Configuring is enough: the one generated header the sources include,
# identity.h, is written at configure time.
cmake --preset dev >/dev/null

sources=()
if [ $# -gt 0 ]; then
  for f in "$@"; do sources+=("$(realpath "$f")"); done
else
  while IFS= read -r f; do
    for d in "${folders[@]}"; do
      case "$f" in "$top/$d/"*) sources+=("$f") ;; esac
    done
  done < <(sed -n 's/^  "file": "\(.*\)"$/\1/p' "$build/compile_commands.json")
fi
[ ${#sources[@]} -gt 0 ] || { echo "lint.sh: no sources in $build/compile_commands.json" >&2; exit 1; }

# The largest first: a source that starts last should be a short one.
mapfile -t sources < <(ls -S -- "${sources[@]}")

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
jobs=$(nproc)
echo "lint.sh: clang-tidy over ${#sources[@]} sources, $jobs at a time"
# Each file's findings go to a file of their own, so that parallel runs do not
# interleave them. The build's flags are gcc's: a warning option clang lacks is
# not a finding.
status=0
printf '%s\0' "${sources[@]}" | xargs -0 -P "$jobs" -I{} sh -c \
  'clang-tidy -p "$1" --quiet --extra-arg=-Wno-unknown-warning-option "$2" \
     >"$3/$(printf %s "$2" | tr / _)" 2>&1' sh "$build" {} "$out" || status=$?

# A header's finding shows once for each source that includes it: count each
# place once.
findings=$(cat "$out"/* | { grep -E '^[^ ].*:[0-9]+:[0-9]+: (warning|error):' || true; } |
  sort -u | wc -l)
if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
  cat "$out"/* | { grep -Ev '^[0-9]+ warnings? (generated|treated as errors)\.?$' || true; }
  echo "lint.sh: $findings findings; each names its check in [brackets]" >&2
  exit 1
fi
echo "lint.sh: no findings"
