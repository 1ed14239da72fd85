// Text embeddings from a local ONNX encoder run on the CPU. Questions and
// document chunks go through the same model, each with its configured prefix.
#pragma once

#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/result.h"

namespace vell {

class Embedder {
 public:
  // Reads the model, the tokenizer file and config.json,
  // special_tokens_map.json and tokenizer_config.json from the model's
  // directory, then builds the inference session and the tokenizer.
  static Result<Embedder> create(EmbedderConfig config);

  Embedder(Embedder&&) noexcept;
  Embedder& operator=(Embedder&&) noexcept;
  ~Embedder();

  // One unit-length (or all-zero) vector for query_prefix + text.
  Result<std::vector<float>> embed_query(std::string_view text) const;

  // One vector per content, in order, for doc_prefix + content, in batches of
  // embed_batch_size. Batches run concurrently, split into smaller runs as the
  // process's embedding memory budget requires. Any failure returns no vector;
  // so does a stop, which ends the call once the runs in progress are done.
  Result<std::vector<std::vector<float>>> embed_documents(std::span<const std::string> contents,
                                                          std::stop_token stop = {}) const;

  const EmbedderConfig& config() const { return config_; }

 private:
  struct Model;
  Embedder(std::unique_ptr<Model> model, EmbedderConfig config);

  std::unique_ptr<Model> model_;
  EmbedderConfig config_;
};

}  // namespace vell
