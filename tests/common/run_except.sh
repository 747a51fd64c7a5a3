#!/bin/sh
# run_except.sh PROGRAM FUNCTION...: runs the Qt Test program with every test
# function but the named ones, which CTest runs as entries of their own.
set -e
program=$1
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
[ -n "$keep" ] || { echo "run_except.sh: no function left to run in $program" >&2; exit 1; }
# shellcheck disable=SC2086 # one word per function
exec "$program" $keep
