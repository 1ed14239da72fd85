// Prepares what the window benchmark (bench/shell/run.sh) starts the
// application with: the MiniLM-sized encoder, an index of 10,000 chunks and a
// configuration naming both. Prints the configuration's path.
//
//   bench_shell_index <folder> [chat server URL]
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "bench/bench_index.h"
#include "bench/minilm_model.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_shell_index <folder> [chat server URL]\n");
    return 2;
  }
  const fs::path dir = fs::absolute(argv[1]);
  const std::string llm = argc > 2 ? argv[2] : "http://127.0.0.1:9/v1";
  fs::create_directories(dir);
  auto embedder = vell::bench::minilm_embedder_config();
  if (!embedder) return 1;
  const fs::path db = dir / "chunks.db";
  if (!fs::exists(db) && !vell::bench::build_index(db, 10000)) {
    std::fprintf(stderr, "could not build the index\n");
    return 1;
  }
  const fs::path config = dir / "config.toml";
  std::ofstream(config)
      << "[vell]\ndb_path = \"" << db.string()
      << "\"\nchunk_size = 500\nchunk_overlap = 50\ntop_k = 5\n"
         "score_threshold = 0.0\n[embedder]\nmodel_type = \"bert\"\nonnx_path = \""
      << embedder->onnx_path << "\"\ntokenizer_path = \"" << embedder->tokenizer_path
      << "\"\ndoc_prefix = \"\"\nquery_prefix = \"\"\nembed_batch_size = 32\n"
         "[llm]\nbase_url = \""
      << llm
      << "\"\nmodel = \"m\"\napi_key = \"k\"\n[conversation]\n"
         "max_history_turns = 10\nsummary_keep_recent = 2\n"
         "auto_save_summary = false\nsummary_dir = \"summaries\"\n"
         "history_dir = \"history\"\n";
  std::printf("%s\n", config.c_str());
  return 0;
}
