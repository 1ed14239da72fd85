#!/bin/sh
# Runs the window tests in a private test desktop: a private session bus, a
# virtual X display and a window manager (openbox); the tests start the tray
# watcher they need.
#   tests/e2e/run.sh [--build DIR] [test files...]
#     (default: every tests/e2e/*.test.mjs)
# Needs VELL_BIN, VELL_TEST_CHAT_SERVER, VELL_TEST_TRAY and VELL_TEST_DATA
# (ctest sets them); --build takes those not set from a build folder
# configured with -DVELL_E2E=ON, where the programs must have been built
# (and VELL_PAGE_DIR, the built page, for the page benchmark).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" = "--build" ]; then
  [ $# -ge 2 ] || { echo "usage: tests/e2e/run.sh [--build DIR] [test files...]" >&2; exit 2; }
  build=$(cd "$2" && pwd)
  shift 2
  : "${VELL_BIN:=$build/app/vell}"
  : "${VELL_TEST_CHAT_SERVER:=$build/tests/support/test_chat_server}"
  : "${VELL_TEST_TRAY:=$build/tests/shell/vell_test_tray}"
  : "${VELL_TEST_DATA:=$here/../../tests/data}"
  : "${VELL_E2E_OUT:=$build/tests/e2e}"
  : "${VELL_PAGE_DIR:=$build/ui/page}"
  for f in "$VELL_BIN" "$VELL_TEST_CHAT_SERVER" "$VELL_TEST_TRAY"; do
    [ -x "$f" ] || { echo "tests/e2e/run.sh: $f is missing: cmake --build $build --target vell test_chat_server vell_test_tray" >&2; exit 2; }
  done
  export VELL_BIN VELL_TEST_CHAT_SERVER VELL_TEST_TRAY VELL_TEST_DATA VELL_E2E_OUT VELL_PAGE_DIR
fi
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" "$here/session.sh" "$@"
