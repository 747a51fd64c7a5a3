#!/usr/bin/env bash
# The two programs' command lines as a terminal user meets them, over ssh with
# no display: exit codes, the exact streams, and not one socket opened.
# Usage: check_cli.sh TAPSTASH WINHELP VERSION
set -euo pipefail
tapstash=$1 winhelp=$2 version=$3

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# No display of any kind, and no settings of the caller's.
nodisplay=(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u XDG_SESSION_TYPE
           XDG_CONFIG_HOME="$scratch/config" XDG_RUNTIME_DIR="$scratch/runtime")
mkdir -m 700 "$scratch/runtime"

# run CODE PROGRAM ARGS...: runs it with no display; checks the exit code and
# leaves its streams in $scratch/out and $scratch/err.
run() {
  local want=$1 code=0
  shift
  "${nodisplay[@]}" "$@" >"$scratch/out" 2>"$scratch/err" </dev/null || code=$?
  [ "$code" = "$want" ] || fail "$* exited $code, not $want: $(cat "$scratch/err")"
}
no_stderr() { [ ! -s "$scratch/err" ] || fail "$* wrote to stderr: $(cat "$scratch/err")"; }

cases=()
for flag in -h --help; do
  run 0 "$tapstash" "$flag"; no_stderr "tapstash $flag"
  head -n1 "$scratch/out" | grep -qx 'Usage: tapstash \[--help | --version\]' ||
    fail "tapstash $flag: $(head -n1 "$scratch/out")"
  for says in 'Tapstash/Tapstash.ini' 'XDG_CONFIG_HOME' 'bookmark.bak' 'takes no other arguments' \
              '-h, --help' '-v, --version'; do
    grep -qF -- "$says" "$scratch/out" || fail "tapstash $flag does not say $says"
  done
  run 0 "$winhelp" "$flag"; no_stderr "winhelp $flag"
  head -n1 "$scratch/out" | grep -qx 'Usage: winhelp FILE' || fail "winhelp $flag: $(head -n1 "$scratch/out")"
  cases+=("$tapstash $flag" "$winhelp $flag")
done
for flag in -v --version; do
  for program in "$tapstash" "$winhelp"; do
    run 0 "$program" "$flag"; no_stderr "$program $flag"
    [ "$(cat "$scratch/out")" = "$(basename "$program") $version" ] ||
      fail "$program $flag printed: $(cat "$scratch/out")"
    cases+=("$program $flag")
  done
done
# Qt's own options before ours are Qt's business; ours still answer.
run 0 "$tapstash" -reverse -platform offscreen --version
[ "$(cat "$scratch/out")" = "tapstash $version" ] || fail "tapstash -reverse ... --version"
cases+=("$tapstash -reverse -platform offscreen --version")

# winhelp needs exactly one file: a one-line usage on stderr, exit code 2.
usage='Usage: winhelp FILE (winhelp --help tells more)'
for args in "" "a.hlp b.hlp" "-platform offscreen" "--" "-reverse"; do
  # shellcheck disable=SC2086
  run 2 "$winhelp" $args
  [ ! -s "$scratch/out" ] || fail "winhelp $args wrote to stdout"
  [ "$(cat "$scratch/err")" = "$usage" ] || fail "winhelp $args said: $(cat "$scratch/err")"
  cases+=("$winhelp $args")
done

# An answer that cannot be written is an error, not a silent success.
for program in "$tapstash" "$winhelp"; do
  code=0
  "${nodisplay[@]}" "$program" --help >/dev/full 2>"$scratch/err" || code=$?
  [ "$code" = 1 ] || fail "$program --help into a full disk exited $code"
  grep -q 'cannot write to standard output: No space left on device' "$scratch/err" ||
    fail "$program --help into a full disk said: $(cat "$scratch/err")"
done

# Without those words there is nothing to answer: the program needs a display,
# and there is none here. One line says so, and the exit code is 1 (Qt on its
# own would abort, with a core dump where those are on).
for args in "$tapstash" "$tapstash -reverse" "$winhelp help.hlp"; do
  # shellcheck disable=SC2086
  run 1 timeout 10 $args
  program=$(basename "${args%% *}")
  [ ! -s "$scratch/out" ] || fail "$args with no display wrote to stdout"
  said="$program: no display to open a window on: neither DISPLAY nor WAYLAND_DISPLAY is set"
  [ "$(cat "$scratch/err")" = "$said" ] || fail "$args with no display said: $(cat "$scratch/err")"
  cases+=("$args")
done

# A display that is named but not there: one line naming it and why, exit
# code 1, where Qt would print its advice and abort.
for program in "$tapstash" "$winhelp"; do
  name=$(basename "$program")
  arg=(); [ "$name" = winhelp ] && arg=(help.hlp)
  run 1 env DISPLAY=:4243 timeout 10 "$program" "${arg[@]}"
  said="$name: cannot open the X display :4243: no X server answers there"
  [ "$(cat "$scratch/err")" = "$said" ] || fail "$name with DISPLAY=:4243 said: $(cat "$scratch/err")"
  run 1 env WAYLAND_DISPLAY=wayland-gone timeout 10 "$program" "${arg[@]}"
  said="$name: cannot open the Wayland display wayland-gone: $scratch/runtime/wayland-gone: No such file or directory"
  [ "$(cat "$scratch/err")" = "$said" ] || fail "$name with a gone WAYLAND_DISPLAY said: $(cat "$scratch/err")"
done
run 1 env DISPLAY=:4243 WAYLAND_DISPLAY=wayland-gone timeout 10 "$tapstash"
said="tapstash: cannot open the X display :4243: no X server answers there, nor the Wayland display wayland-gone: $scratch/runtime/wayland-gone: No such file or directory"
[ "$(cat "$scratch/err")" = "$said" ] || fail "tapstash with neither display there said: $(cat "$scratch/err")"
# An X server that wants a cookie the XAUTHORITY file does not hold.
if command -v Xvfb >/dev/null && command -v xauth >/dev/null; then
  xauth -q -f "$scratch/server.auth" add :0 . "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')" 2>/dev/null
  exec 3>"$scratch/displayfd"
  Xvfb -displayfd 3 -auth "$scratch/server.auth" -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  exec 3>&-
  trap 'kill $xvfb 2>/dev/null || true; rm -rf "$scratch"' EXIT
  for _ in $(seq 200); do [ -s "$scratch/displayfd" ] && break; sleep 0.05; done
  display=:$(tr -d '\n' <"$scratch/displayfd")
  echo "not a cookie file" >"$scratch/broken.auth"
  run 1 env DISPLAY="$display" XAUTHORITY="$scratch/broken.auth" timeout 10 "$tapstash"
  said="tapstash: cannot open the X display $display: the X server refused: Authorization required, but no authorization protocol specified"
  [ "$(cat "$scratch/err")" = "$said" ] || fail "tapstash with a broken XAUTHORITY said: $(cat "$scratch/err")"
  kill $xvfb; wait $xvfb || true
fi

# A file that cannot be read still opens the viewer, which reports it.
code=0
env QT_QPA_PLATFORM=offscreen timeout 3 "$winhelp" /no/such/file.hlp >/dev/null 2>&1 || code=$?
[ "$code" = 124 ] || fail "winhelp with an unreadable file exited $code instead of showing it"

# Not one of the answers opened a socket, the way to any display. strace
# must see a display connection when there is one to try.
command -v strace >/dev/null || { echo "skipped: no strace" >&2; exit 77; }
strace -f -o /dev/null true 2>/dev/null || { echo "skipped: strace cannot trace here" >&2; exit 77; }
("${nodisplay[@]}" QT_QPA_PLATFORM=xcb DISPLAY=:4242 strace -f -qq -e trace=connect -o "$scratch/trace" \
  timeout 10 "$tapstash" >/dev/null 2>&1 </dev/null) 2>/dev/null || true
grep -q 'X11-unix/X4242' "$scratch/trace" || fail "strace saw no display connection: $(cat "$scratch/trace")"
for case in "${cases[@]}"; do
  # shellcheck disable=SC2086
  "${nodisplay[@]}" strace -f -qq -e trace=socket,connect -o "$scratch/trace" $case \
    >/dev/null 2>&1 </dev/null || true
  [ ! -s "$scratch/trace" ] || fail "$case opened a socket: $(cat "$scratch/trace")"
done

echo "ok: ${#cases[@]} command lines answered with no display"
