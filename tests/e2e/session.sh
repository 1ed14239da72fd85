#!/bin/sh
# Inside the test desktop (see run.sh): the window manager, then the tests, one
# file at a time (they share the display; each starts its own tray watcher,
# tests/e2e/lib/app.mjs).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
state=$(mktemp -d)
export VELL_TRAY_STATE="$state/tray-item"
openbox >/dev/null 2>&1 &
wm=$!
trap 'kill $wm 2>/dev/null || true; rm -rf "$state"' EXIT
# Let the window manager take the display before the first window maps.
for _ in 1 2 3 4 5 6 7 8 9 10; do
  wmctrl -m >/dev/null 2>&1 && break
  sleep 0.2
done
# "--run command..." runs that command in the desktop instead (benchmarks).
if [ "${1:-}" = "--run" ]; then
  shift
  "$@"
  exit
fi
if [ $# -eq 0 ]; then
  set -- "$here"/*.test.mjs
fi
node --test --test-concurrency=1 "$@"
