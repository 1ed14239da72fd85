// The MiniLM-sized random encoder that the benchmarks run: generated beside
// the benchmark program on first use (never committed), with the companion
// files of the real bert-base-uncased vocabulary.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "core/config.h"

namespace vell::bench {

// The embedder settings for that model, or nothing when it cannot be generated.
inline std::optional<EmbedderConfig> minilm_embedder_config() {
  namespace fs = std::filesystem;
  const fs::path source = VELL_SOURCE_DIR;
  const fs::path vocab_dir = source / "tests/data/tokenizer/bert-base-uncased";
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  const fs::path model_dir = (ec ? fs::current_path() : exe.parent_path()) / "minilm-random";
  if (!fs::exists(model_dir / "model.onnx", ec)) {
    std::printf("generating the benchmark encoder into %s ...\n", model_dir.c_str());
    const std::string cmd = "/usr/bin/python3 '" +
                            (source / "scripts/models/make_test_models.py").string() +
                            "' --minilm '" + model_dir.string() + "'";
    if (std::system(cmd.c_str()) != 0 || !fs::exists(model_dir / "model.onnx", ec)) {
      std::printf("could not generate the model (needs python3-onnx and python3-numpy)\n");
      return std::nullopt;
    }
  }
  for (const char* f : {"config.json", "special_tokens_map.json", "tokenizer_config.json"})
    fs::copy_file(vocab_dir / f, model_dir / f, fs::copy_options::overwrite_existing, ec);
  EmbedderConfig config;
  config.model_type = "bert";
  config.onnx_path = (model_dir / "model.onnx").string();
  config.tokenizer_path = (vocab_dir / "tokenizer.json").string();
  config.embed_batch_size = 128;
  return config;
}

}  // namespace vell::bench
