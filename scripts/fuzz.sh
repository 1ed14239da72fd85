#!/usr/bin/env bash
# Builds every libFuzzer target with clang and runs each for the given number of
# seconds (default 30) from its seed corpus. Any crash fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds="${1:-30}"

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVELL_FUZZ=ON -DVELL_TESTS=OFF -DVELL_BENCH=OFF
cmake --build build-fuzz -j "$(nproc)"

export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
# Undefined behaviour is a finding: stop at the first one.
export UBSAN_OPTIONS="suppressions=$root/tests/ubsan.supp:print_stacktrace=1:halt_on_error=1"
status=0
for bin in build-fuzz/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  # Work on a copy of the seeds so that a run never changes the repository.
  corpus=$(mktemp -d)
  if [ -d "fuzz/corpus/$name" ]; then cp -r "fuzz/corpus/$name/." "$corpus/"; fi
  echo "== $name (${seconds}s)"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
       -print_final_stats=0 -artifact_prefix="build-fuzz/$name-" "$corpus" 2>"build-fuzz/$name.log"; then
    echo "!! $name failed; see build-fuzz/$name.log"
    tail -40 "build-fuzz/$name.log"
    status=1
  fi
  rm -rf "$corpus"
done
exit $status
