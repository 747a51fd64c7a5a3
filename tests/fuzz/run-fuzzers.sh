#!/usr/bin/env bash
# Runs every fuzz target for a bounded time over its committed seeds.
# Usage: run-fuzzers.sh BUILD_DIR SECONDS_EACH
# The targets are those tests/fuzz/CMakeLists.txt lists, which it writes into
# BUILD_DIR/fuzz/targets.txt. New inputs go to BUILD_DIR/fuzz-corpus/<target>,
# a failing one to BUILD_DIR/fuzz-artifacts.
set -uo pipefail
build=$(realpath "$1")
seconds=$2
seeds=$(realpath "$(dirname "$0")/corpus")
list="$build/fuzz/targets.txt"
if [ ! -s "$list" ]; then
  echo "run-fuzzers.sh: no $list; configure and build with the fuzz preset first" >&2
  exit 1
fi
mapfile -t targets < "$list"
mkdir -p "$build/fuzz-artifacts"
failed=0
passed=0
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
# The targets run side by side (each is one process), their reports then in turn.
# Absolute paths: the append target works in a folder of its own.
for target in "${targets[@]}"; do
  mkdir -p "$build/fuzz-corpus/$target"
  (
    "$build/fuzz/$target" -max_total_time="$seconds" \
      -artifact_prefix="$build/fuzz-artifacts/$target-" \
      "$build/fuzz-corpus/$target" "$seeds/$target" > "$logs/$target.log" 2>&1
    echo $? > "$logs/$target.status"
  ) &
done
wait
for target in "${targets[@]}"; do
  echo "== $target, ${seconds}s"
  grep -Ev '^(#[0-9]+[[:space:]]+(NEW|REDUCE|pulse)|"|###|INFO: )' "$logs/$target.log"
  if [ "$(cat "$logs/$target.status")" -ne 0 ]; then
    echo "$target FAILED; the input is in $build/fuzz-artifacts" >&2
    failed=$((failed + 1))
  else
    passed=$((passed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
