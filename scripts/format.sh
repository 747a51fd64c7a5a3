#!/usr/bin/env bash
# The C++ sources in the style of .clang-format.
#
#   format.sh check   fails, naming each place, when a source is not formatted
#   format.sh fix     formats every source in place
#
# The sources are the *.cpp and *.h files git tracks; outside a git checkout
# (an unpacked source archive), every one below the top folder but the build
# folders. clang-format versions differ in small ways: the style is that of
# Debian 12's clang-format, version 14, which setup-deps.sh installs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

sources() {
  if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$top" ]; then
    git ls-files -z -- '*.cpp' '*.h'
  else
    find . \( -path ./build -o -path './build-*' \) -prune -o \
      -type f \( -name '*.cpp' -o -name '*.h' \) -print0
  fi
}

case "${1:-}" in
  check)
    if ! sources | xargs -0 -r clang-format --dry-run -Werror; then
      echo "format.sh: the files above are not clang-formatted; make format formats them" >&2
      exit 1
    fi
    ;;
  fix) sources | xargs -0 -r clang-format -i ;;
  *) echo "usage: format.sh check|fix" >&2; exit 2 ;;
esac
