#!/usr/bin/env bash
# Runs a program on a fresh Xvfb display (xcb platform) inside a private session bus, then stops
# the display. Exit status 77 (skipped) when Xvfb or dbus-run-session is not installed.
#   xvfb_session.sh PROGRAM [ARGS...]
set -euo pipefail
for tool in Xvfb dbus-run-session; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/qxvfb-XXXXXX")
xpid=
cleanup() {
  [[ -n $xpid ]] && kill "$xpid" 2>/dev/null && wait "$xpid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# Xvfb picks a free display itself and writes its number to fd 3.
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$work/display" 2>"$work/xvfb.log" &
xpid=$!
for _ in $(seq 300); do
  [[ -s $work/display ]] && break
  kill -0 "$xpid" 2>/dev/null || { cat "$work/xvfb.log" >&2; exit 1; }
  sleep 0.1
done
display=:$(tr -d '\n' <"$work/display")
[[ $display != : ]] || { echo "Xvfb did not start" >&2; exit 1; }
mkdir -m 0700 "$work/run"
status=0
dbus-run-session -- env -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb DISPLAY="$display" XDG_RUNTIME_DIR="$work/run" "$@" ||
  status=$?
exit "$status"
