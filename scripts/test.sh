#!/usr/bin/env bash
# Runs every test: installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs the CTest suite, then each fuzz target briefly.
# FUZZ_SECONDS (default 30) sets the time per fuzz target; 0 skips fuzzing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

usage() {
  cat <<'USAGE'
usage: scripts/test.sh [--help]

Runs every test, in order:
  1. scripts/setup.sh --tests: installs the missing Debian packages for building,
     testing and fuzzing, and ONNX Runtime;
  2. builds build-test with AddressSanitizer and UndefinedBehaviorSanitizer and
     runs its CTest suite (unit, integration, page and install tests);
  3. builds build-e2e (VELL_E2E=ON, no sanitizers) and runs the window tests
     (shell_e2e) in a private X desktop;
  4. builds build-fuzz with clang and runs each fuzz target (scripts/fuzz.sh).
The whole run takes about 20 minutes on 8 cores.

Environment:
  FUZZ_SECONDS   seconds per fuzz target (default 30); 0 skips the fuzzing

To run part of it, use a build folder and ctest, for example
  ctest --test-dir build-test -R store
USAGE
}
for arg in "$@"; do
  case "$arg" in
    -h | --help) usage; exit 0 ;;
    *) echo "scripts/test.sh: unknown argument '$arg' (it takes none; see scripts/test.sh --help)" >&2; exit 2 ;;
  esac
done

scripts/setup.sh --tests
# A Node.js that the set-up fetched (scripts/fetch-node.sh) comes first.
if [ -x "$root/.deps/node/bin/node" ]; then export PATH="$root/.deps/node/bin:$PATH"; fi

cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELL_SANITIZE=ON
cmake --build build-test -j "$jobs"
# The suppression file covers a small allocation ONNX Runtime keeps until exit.
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="suppressions=$root/tests/ubsan.supp:print_stacktrace=1:halt_on_error=1"
ctest --test-dir build-test --output-on-failure -j "$jobs" --timeout 600

# The window tests drive the real window through WebKitWebDriver, which only a
# build with VELL_E2E allows. It is not sanitized: under AddressSanitizer the
# graphics driver's configuration reader hangs in the interposed regexec.
cmake -S . -B build-e2e -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELL_E2E=ON -DVELL_BENCH=OFF
cmake --build build-e2e -j "$jobs" --target vell test_chat_server vell_test_tray
ctest --test-dir build-e2e --output-on-failure -R '^shell_e2e$'

fuzz_seconds="${FUZZ_SECONDS:-30}"
if [ "$fuzz_seconds" != 0 ]; then
  scripts/fuzz.sh "$fuzz_seconds"
fi
echo "All tests passed."
