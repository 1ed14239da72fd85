// Exhaustive cosine-similarity search over every vector of a store.
#pragma once

#include <span>
#include <vector>

#include "core/chunk.h"
#include "core/config.h"
#include "core/store.h"

namespace vell {

struct SearchResult {
  Chunk chunk;
  float score = 0.0f;
};

class Retriever {
 public:
  Retriever(VellConfig config, const Store& store) : config_(std::move(config)), store_(store) {}

  // Best first: at most top_k results that reach score_threshold. Never fails.
  std::vector<SearchResult> search(std::span<const float> query) const;

 private:
  VellConfig config_;
  const Store& store_;
};

}  // namespace vell
