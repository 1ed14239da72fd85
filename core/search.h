// Exhaustive cosine-similarity search over every vector of a store.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/chunk.h"
#include "core/config.h"
#include "core/store.h"
#include "core/vector_list.h"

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

// The score of one stored vector, by definition: three float32 sums in element
// order, 0 for another length than the query or a zero vector, else
// dot / (sqrt(qq) * sqrt(vv)).
float cosine_score(std::span<const float> query, std::span<const float> vector);

// Machine-code variants of the scoring loop; all give the same bits as
// cosine_score. Auto takes the widest one the CPU runs.
enum class ScoreKernel { Auto, Scalar, Sse2, Avx2, Avx512 };
bool score_kernel_supported(ScoreKernel kernel);
// The kernel that Auto runs on this CPU.
ScoreKernel auto_score_kernel();

// out[i] = cosine_score(query, vectors[i]) for every i; out.size() must equal
// vectors.size(). With `parallel` the work is split across the search pool.
void cosine_scores(const VectorList& vectors, std::span<const float> query, std::span<float> out,
                   ScoreKernel kernel = ScoreKernel::Auto, bool parallel = true);

// Positions of the first min(k, n) scores in the search order: score
// descending (+0 equal to -0), position ascending among equal scores, NaN
// after every number.
std::vector<std::size_t> select_best(std::span<const float> scores, std::size_t k,
                                     bool parallel = true);

}  // namespace vell
