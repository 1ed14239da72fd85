#!/bin/sh
# Runs the window tests in a private test desktop: a private session bus, a
# virtual X display, a window manager (openbox) and a tray watcher.
#   tests/e2e/run.sh [test files...]     (default: every tests/e2e/*.test.mjs)
# Needs VELL_BIN, VELL_TEST_CHAT_SERVER, VELL_TEST_TRAY and VELL_TEST_DATA
# (ctest sets them).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" "$here/session.sh" "$@"
