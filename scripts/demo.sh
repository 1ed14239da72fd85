#!/usr/bin/env bash
# Starts the application without a model or a chat server of your own: with the
# tiny test encoder (its vectors mean nothing) and the scripted test chat server
# on a free port, from a configuration in a scratch folder. The server answers
# "Hello, world"; a question containing SLOW streams 40 pieces a quarter second
# apart, FAIL gets a server error, BURST a burst of 10,000 pieces. Closing the
# application (or interrupting this script) stops the server and removes the
# scratch folder.
#   scripts/demo.sh
set -euo pipefail
if [ $# -gt 0 ]; then
  echo "usage: scripts/demo.sh (it takes no arguments)" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=build-demo

# The test chat server is built with the tests.
scripts/setup.sh --tests
# A Node.js that the set-up fetched (scripts/fetch-node.sh) comes first.
if [ -x "$root/.deps/node/bin/node" ]; then export PATH="$root/.deps/node/bin:$PATH"; fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELL_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target vell test_chat_server

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vell-demo.XXXXXX")
server=""
app=""
stop() {
  for pid in $app $server; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$scratch"
}
trap stop EXIT
trap 'exit 130' INT TERM HUP

"$build/tests/support/test_chat_server" --port-file "$scratch/port" &
server=$!
for _ in $(seq 100); do
  [ -s "$scratch/port" ] && break
  kill -0 "$server" 2>/dev/null || { echo "scripts/demo.sh: the test chat server did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$scratch/port" ] || { echo "scripts/demo.sh: the test chat server wrote no port" >&2; exit 1; }
port=$(cat "$scratch/port")

# A TOML basic string.
toml() {
  local s=${1//\\/\\\\}
  s=${s//\"/\\\"}
  printf '"%s"' "$s"
}
model="$root/tests/data/models/tiny-bert"
cat >"$scratch/config.toml" <<CONFIG
[vell]
db_path = "data/chunks.db"
chunk_size = 500
chunk_overlap = 50
top_k = 5
score_threshold = 0.0

[embedder]
model_type = "bert"
onnx_path = $(toml "$model/model.onnx")
tokenizer_path = $(toml "$model/tokenizer.json")
doc_prefix = ""
query_prefix = ""

[llm]
base_url = "http://127.0.0.1:$port/v1"
model = "test"
api_key = "test"

[conversation]
max_history_turns = 10
summary_keep_recent = 4
auto_save_summary = false
summary_dir = "summaries"
history_dir = "history"
CONFIG

echo "scripts/demo.sh: test chat server on port $port; configuration and data in $scratch"
# Waited for in the background, so that an interrupt stops both at once.
VELL_CONFIG="$scratch/config.toml" "$build/app/vell" &
app=$!
status=0
wait "$app" || status=$?
app=""
exit "$status"
