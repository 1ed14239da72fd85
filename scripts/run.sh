#!/usr/bin/env bash
# Builds the application (release) and runs it. The configuration is found as the
# README says; VELL_CONFIG names another file.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
# A Node.js that the set-up fetched (scripts/fetch-node.sh) comes first.
if [ -x "$root/.deps/node/bin/node" ]; then export PATH="$root/.deps/node/bin:$PATH"; fi
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELL_TESTS=OFF -DVELL_BENCH=OFF
cmake --build build-release -j "$(nproc)" --target vell
exec build-release/app/vell "$@"
