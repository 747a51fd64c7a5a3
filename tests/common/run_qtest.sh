#!/bin/sh
# Runs a Qt Test program for CTest.
#
#   run_qtest.sh PROGRAM --except FUNCTION...  every test function but the named
#                                              ones, which are entries of their own
#   run_qtest.sh PROGRAM FUNCTION              that one function; exit code 77 (a
#                                              skip for CTest) when it passed
#                                              having skipped, its reason printed
set -e
program=$1
shift
if [ "$1" = --except ]; then
    shift
    all=$("$program" -functions)
    keep=
    for function in $all; do
        name=${function%"()"}
        for loop in "$@"; do
            [ "$name" != "$loop" ] || continue 2
        done
        keep="$keep $name"
    done
    [ -n "$keep" ] || { echo "run_qtest.sh: no function left to run in $program" >&2; exit 1; }
    # shellcheck disable=SC2086 # one word per function
    exec "$program" $keep
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
"$program" "$1" >"$log" 2>&1 || status=$?
cat "$log"
if [ "$status" -eq 0 ] && grep -q '^SKIP   :' "$log"; then
    echo "run_qtest.sh: $1 skipped (see SKIP above)"
    exit 77
fi
exit "$status"
