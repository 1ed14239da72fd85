#!/bin/sh
# The window benchmark: start-up to first paint with a 10,000-chunk index and
# the MiniLM-sized encoder, command round trips, event throughput, memory.
#   bench/shell/run.sh <build folder>     (a build with -DVELL_E2E=ON)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: bench/shell/run.sh <build folder>}" && pwd)
cmake --build "$build" --target vell test_chat_server vell_test_tray bench_shell_index >/dev/null
work="$build/bench/shell-work"
config=$("$build/bench/bench_shell_index" "$work" | tail -1)
export VELL_BIN="$build/app/vell" VELL_TEST_CHAT_SERVER="$build/tests/support/test_chat_server" \
  VELL_TEST_TRAY="$build/tests/shell/vell_test_tray" VELL_TEST_DATA="$root/tests/data" \
  VELL_BENCH_CONFIG="$config"
exec "$root/tests/e2e/run.sh" --run node "$root/bench/shell/bench_shell.mjs"
