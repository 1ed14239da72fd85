#include "core/search.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <queue>

#include "core/worker_pool.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELL_X86 1
#endif

// Every score must be the sequential float32 definition bit for bit, so this
// file is built with -ffp-contract=off (no fused multiply-add) and the SIMD
// kernels give each stored vector its own lane, which then adds its products
// in element order exactly like the scalar loop.

namespace vell {

namespace {

// Row-major vectors of one length d, `count` of them from `rows`.
struct Rows {
  const float* data;
  std::size_t count;
  std::size_t d;
};

// Tail of one vector's sums, from element j on, then its score.
inline float finish_score(const float* q, const float* v, std::size_t j, std::size_t d, float dot,
                          float vv, float sqrt_qq) {
  for (; j < d; ++j) {
    dot += q[j] * v[j];
    vv += v[j] * v[j];
  }
  if (vv == 0.0f) return 0.0f;
  return dot / (sqrt_qq * std::sqrt(vv));
}

void score_scalar(const Rows& r, const float* q, float sqrt_qq, float* out) {
  for (std::size_t i = 0; i < r.count; ++i)
    out[i] = finish_score(q, r.data + i * r.d, 0, r.d, 0.0f, 0.0f, sqrt_qq);
}

#ifdef VELL_X86

// ---- SSE2: tiles of 4 vectors, transposed 4 x 4 in registers ----

__attribute__((target("sse2"))) void score_sse2(const Rows& r, const float* q, float sqrt_qq,
                                                float* out) {
  constexpr std::size_t kTile = 4;
  const std::size_t d = r.d;
  const std::size_t d4 = d & ~std::size_t{3};
  std::size_t i = 0;
  for (; i + kTile <= r.count; i += kTile) {
    const float* v = r.data + i * d;
    __m128 dot = _mm_setzero_ps(), vv = _mm_setzero_ps();
    for (std::size_t j = 0; j < d4; j += 4) {
      __m128 c0 = _mm_loadu_ps(v + j), c1 = _mm_loadu_ps(v + d + j);
      __m128 c2 = _mm_loadu_ps(v + 2 * d + j), c3 = _mm_loadu_ps(v + 3 * d + j);
      _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
      const __m128 c[4] = {c0, c1, c2, c3};
      for (int k = 0; k < 4; ++k) {
        dot = _mm_add_ps(dot, _mm_mul_ps(_mm_set1_ps(q[j + k]), c[k]));
        vv = _mm_add_ps(vv, _mm_mul_ps(c[k], c[k]));
      }
    }
    alignas(16) float dots[kTile], vvs[kTile];
    _mm_store_ps(dots, dot);
    _mm_store_ps(vvs, vv);
    for (std::size_t l = 0; l < kTile; ++l)
      out[i + l] = finish_score(q, v + l * d, d4, d, dots[l], vvs[l], sqrt_qq);
  }
  score_scalar({r.data + i * d, r.count - i, d}, q, sqrt_qq, out + i);
}

// ---- AVX2: tiles of 8 vectors, transposed 8 x 8 in registers ----

__attribute__((target("avx2"), always_inline)) inline void transpose8(__m256 (&c)[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(c[0], c[1]), t1 = _mm256_unpackhi_ps(c[0], c[1]);
  const __m256 t2 = _mm256_unpacklo_ps(c[2], c[3]), t3 = _mm256_unpackhi_ps(c[2], c[3]);
  const __m256 t4 = _mm256_unpacklo_ps(c[4], c[5]), t5 = _mm256_unpackhi_ps(c[4], c[5]);
  const __m256 t6 = _mm256_unpacklo_ps(c[6], c[7]), t7 = _mm256_unpackhi_ps(c[6], c[7]);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  c[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
  c[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  c[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
  c[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  c[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
  c[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  c[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
  c[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// Elements j..j+7 of the 8 vectors at v (stride d), one vector per lane.
__attribute__((target("avx2"), always_inline)) inline void load_tile8(const float* v, std::size_t d,
                                                                      std::size_t j,
                                                                      __m256 (&c)[8]) {
  for (int l = 0; l < 8; ++l) c[l] = _mm256_loadu_ps(v + l * d + j);
  transpose8(c);
}

__attribute__((target("avx2"), always_inline)) inline void prefetch_rows(const float* v,
                                                                         std::size_t d,
                                                                         std::size_t j, int n) {
  for (int l = 0; l < n; ++l)
    _mm_prefetch(reinterpret_cast<const char*>(v + l * d + j), _MM_HINT_T0);
}

// dot / (sqrt_qq * sqrt(vv)) per lane, 0 where vv is 0.
__attribute__((target("avx2"), always_inline)) inline __m256 finish8(__m256 dot, __m256 vv,
                                                                     __m256 sqrt_qq) {
  const __m256 score = _mm256_div_ps(dot, _mm256_mul_ps(sqrt_qq, _mm256_sqrt_ps(vv)));
  const __m256 zero_vv = _mm256_cmp_ps(vv, _mm256_setzero_ps(), _CMP_EQ_OQ);
  return _mm256_andnot_ps(zero_vv, score);
}

__attribute__((target("avx2"))) void score_avx2(const Rows& r, const float* q, float sqrt_qq,
                                                float* out) {
  // Two tiles at a time so that four independent sums hide the add latency.
  constexpr std::size_t kBlock = 16;
  const std::size_t d = r.d;
  const std::size_t d8 = d & ~std::size_t{7};
  const __m256 sq = _mm256_set1_ps(sqrt_qq);
  std::size_t i = 0;
  for (; i + kBlock <= r.count; i += kBlock) {
    const float* v = r.data + i * d;
    const bool prefetch = i + 2 * kBlock <= r.count;
    __m256 dot0 = _mm256_setzero_ps(), vv0 = _mm256_setzero_ps();
    __m256 dot1 = _mm256_setzero_ps(), vv1 = _mm256_setzero_ps();
    for (std::size_t j = 0; j < d8; j += 8) {
      // Rows are read across, not along: fetch the next block's lines early.
      if (prefetch && (j & 15) == 0) prefetch_rows(v + kBlock * d, d, j, kBlock);
      __m256 c[8];
      load_tile8(v, d, j, c);
      for (int k = 0; k < 8; ++k) {
        dot0 = _mm256_add_ps(dot0, _mm256_mul_ps(_mm256_broadcast_ss(q + j + k), c[k]));
        vv0 = _mm256_add_ps(vv0, _mm256_mul_ps(c[k], c[k]));
      }
      load_tile8(v + 8 * d, d, j, c);
      for (int k = 0; k < 8; ++k) {
        dot1 = _mm256_add_ps(dot1, _mm256_mul_ps(_mm256_broadcast_ss(q + j + k), c[k]));
        vv1 = _mm256_add_ps(vv1, _mm256_mul_ps(c[k], c[k]));
      }
    }
    if (d8 == d) {
      _mm256_storeu_ps(out + i, finish8(dot0, vv0, sq));
      _mm256_storeu_ps(out + i + 8, finish8(dot1, vv1, sq));
    } else {
      alignas(32) float dots[kBlock], vvs[kBlock];
      _mm256_store_ps(dots, dot0);
      _mm256_store_ps(vvs, vv0);
      _mm256_store_ps(dots + 8, dot1);
      _mm256_store_ps(vvs + 8, vv1);
      for (std::size_t l = 0; l < kBlock; ++l)
        out[i + l] = finish_score(q, v + l * d, d8, d, dots[l], vvs[l], sqrt_qq);
    }
  }
  score_sse2({r.data + i * d, r.count - i, d}, q, sqrt_qq, out + i);
}

// ---- AVX-512: tiles of 16 vectors, two 8 x 8 transposes joined per element ----

// GCC 12 warns about the deliberately undefined upper halves inside its own
// AVX-512 intrinsics.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

__attribute__((target("avx512f"), always_inline)) inline __m512 join16(__m256 lo, __m256 hi) {
  return _mm512_castpd_ps(
      _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(lo)), _mm256_castps_pd(hi), 1));
}

// Elements j..j+15 of the 16 vectors at v (stride d), one vector per lane:
// sixteen 512-bit loads and a 16 x 16 transpose in four rounds of shuffles.
__attribute__((target("avx512f"), always_inline)) inline void load_tile16(const float* v,
                                                                          std::size_t d,
                                                                          std::size_t j,
                                                                          __m512 (&c)[16]) {
  __m512 t[16];
  for (int l = 0; l < 16; ++l) c[l] = _mm512_loadu_ps(v + l * d + j);
  // Pairs of rows interleaved, then groups of four: lane L of t[4g + m] holds
  // element 4L + m of rows 4g to 4g + 3.
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_unpacklo_ps(c[2 * i], c[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_ps(c[2 * i], c[2 * i + 1]);
  }
  for (int g = 0; g < 4; ++g) {
    c[4 * g + 0] = _mm512_shuffle_ps(t[4 * g + 0], t[4 * g + 2], 0x44);
    c[4 * g + 1] = _mm512_shuffle_ps(t[4 * g + 0], t[4 * g + 2], 0xEE);
    c[4 * g + 2] = _mm512_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0x44);
    c[4 * g + 3] = _mm512_shuffle_ps(t[4 * g + 1], t[4 * g + 3], 0xEE);
  }
  // Then the 128-bit lanes of the four groups, transposed 4 x 4.
  for (int m = 0; m < 4; ++m) {
    const __m512 x0 = _mm512_shuffle_f32x4(c[m], c[4 + m], 0x44);
    const __m512 x1 = _mm512_shuffle_f32x4(c[m], c[4 + m], 0xEE);
    const __m512 x2 = _mm512_shuffle_f32x4(c[8 + m], c[12 + m], 0x44);
    const __m512 x3 = _mm512_shuffle_f32x4(c[8 + m], c[12 + m], 0xEE);
    t[0 + m] = _mm512_shuffle_f32x4(x0, x2, 0x88);
    t[4 + m] = _mm512_shuffle_f32x4(x0, x2, 0xDD);
    t[8 + m] = _mm512_shuffle_f32x4(x1, x3, 0x88);
    t[12 + m] = _mm512_shuffle_f32x4(x1, x3, 0xDD);
  }
  for (int e = 0; e < 16; ++e) c[e] = t[e];
}

__attribute__((target("avx512f"))) void score_avx512(const Rows& r, const float* q, float sqrt_qq,
                                                     float* out) {
  // One tile of 16 vectors at a time: 16 rows read side by side is as many
  // streams as the memory system follows well.
  constexpr std::size_t kBlock = 16;
  const std::size_t d = r.d;
  const std::size_t d16 = d & ~std::size_t{15};
  const std::size_t d8 = d & ~std::size_t{7};
  const __m512 sq = _mm512_set1_ps(sqrt_qq);
  std::size_t i = 0;
  for (; i + kBlock <= r.count; i += kBlock) {
    const float* v = r.data + i * d;
    const bool prefetch = i + 2 * kBlock <= r.count;
    __m512 dot = _mm512_setzero_ps(), vv = _mm512_setzero_ps();
    std::size_t j = 0;
    for (; j < d16; j += 16) {
      if (prefetch) prefetch_rows(v + kBlock * d, d, j, kBlock);
      __m512 c[16];
      load_tile16(v, d, j, c);
      for (int k = 0; k < 16; ++k) {
        dot = _mm512_add_ps(dot, _mm512_mul_ps(_mm512_set1_ps(q[j + k]), c[k]));
        vv = _mm512_add_ps(vv, _mm512_mul_ps(c[k], c[k]));
      }
    }
    if (j < d8) {  // eight elements left over
      if (prefetch) prefetch_rows(v + kBlock * d, d, j, kBlock);
      __m256 lo[8], hi[8];
      load_tile8(v, d, j, lo);
      load_tile8(v + 8 * d, d, j, hi);
      for (int k = 0; k < 8; ++k) {
        const __m512 c = join16(lo[k], hi[k]);
        dot = _mm512_add_ps(dot, _mm512_mul_ps(_mm512_set1_ps(q[j + k]), c));
        vv = _mm512_add_ps(vv, _mm512_mul_ps(c, c));
      }
    }
    if (d8 == d) {
      const __m512 score = _mm512_div_ps(dot, _mm512_mul_ps(sq, _mm512_sqrt_ps(vv)));
      const __mmask16 zero_vv = _mm512_cmp_ps_mask(vv, _mm512_setzero_ps(), _CMP_EQ_OQ);
      _mm512_storeu_ps(out + i, _mm512_maskz_mov_ps(~zero_vv, score));
    } else {
      alignas(64) float dots[16], vvs[16];
      _mm512_store_ps(dots, dot);
      _mm512_store_ps(vvs, vv);
      for (std::size_t l = 0; l < 16; ++l)
        out[i + l] = finish_score(q, v + l * d, d8, d, dots[l], vvs[l], sqrt_qq);
    }
  }
  score_avx2({r.data + i * d, r.count - i, d}, q, sqrt_qq, out + i);
}

#pragma GCC diagnostic pop

#endif  // VELL_X86

using KernelFn = void (*)(const Rows&, const float*, float, float*);

ScoreKernel best_kernel() {
#ifdef VELL_X86
  if (__builtin_cpu_supports("avx512f")) return ScoreKernel::Avx512;
  if (__builtin_cpu_supports("avx2")) return ScoreKernel::Avx2;
  return ScoreKernel::Sse2;
#else
  return ScoreKernel::Scalar;
#endif
}

KernelFn kernel_fn(ScoreKernel kernel) {
  if (kernel == ScoreKernel::Auto || !score_kernel_supported(kernel)) kernel = best_kernel();
  switch (kernel) {
#ifdef VELL_X86
    case ScoreKernel::Avx512:
      return score_avx512;
    case ScoreKernel::Avx2:
      return score_avx2;
    case ScoreKernel::Sse2:
      return score_sse2;
#endif
    default:
      return score_scalar;
  }
}

// Positions handed to one task of a parallel search: large enough that the
// hand-out cost vanishes, small enough to even out slow cores.
constexpr std::size_t kTaskVectors = 2048;
// Below this many floats the pool's wake-up costs more than it saves.
constexpr std::size_t kParallelFloats = std::size_t{1} << 18;

// The search order: higher score first, NaN after every number, lower
// position first among equals (so +0 and -0 tie).
struct Scored {
  float score;
  std::size_t pos;
};

inline bool before(const Scored& a, const Scored& b) {
  const bool an = std::isnan(a.score), bn = std::isnan(b.score);
  if (an != bn) return bn;
  if (!an && a.score != b.score) return a.score > b.score;
  return a.pos < b.pos;
}

// The best k of scores[first, last) into `best`, sorted in the search order.
void select_range(std::span<const float> scores, std::size_t first, std::size_t last, std::size_t k,
                  std::vector<Scored>& best) {
  best.clear();
  if (k == 0 || first >= last) return;
  auto worse = [](const Scored& a, const Scored& b) { return before(a, b); };
  if (k >= last - first) {
    for (std::size_t i = first; i < last; ++i) best.push_back({scores[i], i});
  } else {
    // A heap of the k best so far with the worst on top.
    best.reserve(k);
    std::size_t i = first;
    for (; best.size() < k; ++i) best.push_back({scores[i], i});
    std::make_heap(best.begin(), best.end(), worse);
    for (; i < last; ++i) {
      const Scored s{scores[i], i};
      if (before(s, best.front())) {
        std::pop_heap(best.begin(), best.end(), worse);
        best.back() = s;
        std::push_heap(best.begin(), best.end(), worse);
      }
    }
  }
  std::sort(best.begin(), best.end(), before);
}

}  // namespace

float cosine_score(std::span<const float> query, std::span<const float> vector) {
  if (query.size() != vector.size()) return 0.0f;
  float dot = 0.0f, qq = 0.0f, vv = 0.0f;
  for (std::size_t j = 0; j < query.size(); ++j) {
    dot += query[j] * vector[j];
    qq += query[j] * query[j];
    vv += vector[j] * vector[j];
  }
  if (qq == 0.0f || vv == 0.0f) return 0.0f;
  return dot / (std::sqrt(qq) * std::sqrt(vv));
}

ScoreKernel auto_score_kernel() { return best_kernel(); }

bool score_kernel_supported(ScoreKernel kernel) {
  switch (kernel) {
    case ScoreKernel::Auto:
    case ScoreKernel::Scalar:
      return true;
#ifdef VELL_X86
    case ScoreKernel::Sse2:
      return true;
    case ScoreKernel::Avx2:
      return __builtin_cpu_supports("avx2");
    case ScoreKernel::Avx512:
      return __builtin_cpu_supports("avx512f");
#endif
    default:
      return false;
  }
}

void cosine_scores(const VectorList& vectors, std::span<const float> query, std::span<float> out,
                   ScoreKernel kernel, bool parallel) {
  const std::size_t n = std::min(vectors.size(), out.size());
  const std::size_t d = query.size();
  float qq = 0.0f;
  for (float x : query) qq += x * x;
  if (qq == 0.0f) {  // also an empty query: every score is 0
    std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), 0.0f);
    return;
  }
  const float sqrt_qq = std::sqrt(qq);
  const KernelFn fn = kernel_fn(kernel);

  // Consecutive vectors of the query's length lie back to back in the buffer,
  // so each run of them is one row-major block for the kernel.
  auto score_range = [&](std::size_t first, std::size_t last) {
    std::size_t i = first;
    while (i < last) {
      if (vectors[i].size() != d) {
        out[i] = 0.0f;
        ++i;
        continue;
      }
      std::size_t end = i + 1;
      while (end < last && vectors[end].size() == d) ++end;
      fn(Rows{vectors[i].data(), end - i, d}, query.data(), sqrt_qq, out.data() + i);
      i = end;
    }
  };

  if (!parallel || n * d < kParallelFloats) {
    score_range(0, n);
    return;
  }
  WorkerPool& pool = WorkerPool::search();
  const std::size_t tasks = (n + kTaskVectors - 1) / kTaskVectors;
  std::atomic<std::size_t> next{0};
  // One loop per pool thread pulling chunks: dynamic, and no std::function
  // call per chunk.
  pool.parallel_for(std::min(pool.threads(), tasks), [&](std::size_t) {
    for (;;) {
      const std::size_t t = next.fetch_add(1, std::memory_order_relaxed);
      if (t >= tasks) return;
      score_range(t * kTaskVectors, std::min(n, (t + 1) * kTaskVectors));
    }
  });
}

std::vector<std::size_t> select_best(std::span<const float> scores, std::size_t k, bool parallel) {
  const std::size_t n = scores.size();
  k = std::min(k, n);
  std::vector<Scored> best;
  if (k == 0) return {};
  const std::size_t parts = parallel && n >= 65536 && k <= n / 64
                                ? std::min<std::size_t>(WorkerPool::search().threads() * 2, 64)
                                : 1;
  if (parts == 1) {
    select_range(scores, 0, n, k, best);
  } else {
    // The best k overall are among the best k of every part.
    std::vector<std::vector<Scored>> part_best(parts);
    WorkerPool::search().parallel_for(parts, [&](std::size_t p) {
      select_range(scores, n * p / parts, n * (p + 1) / parts, k, part_best[p]);
    });
    for (auto& pb : part_best) best.insert(best.end(), pb.begin(), pb.end());
    std::partial_sort(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(k), best.end(),
                      before);
    best.resize(k);
  }
  std::vector<std::size_t> positions(k);
  for (std::size_t i = 0; i < k; ++i) positions[i] = best[i].pos;
  return positions;
}

std::vector<SearchResult> Retriever::search(std::span<const float> query) const {
  const VectorList& vectors = store_.vectors;
  if (config_.top_k == 0 || vectors.empty()) return {};
  // Left uninitialised: every element is written by the scoring threads,
  // which also take the page faults in parallel.
  const std::unique_ptr<float[]> buffer(new float[vectors.size()]);
  const std::span<float> scores(buffer.get(), vectors.size());
  cosine_scores(vectors, query, scores);
  std::vector<SearchResult> results;
  for (std::size_t pos : select_best(scores, static_cast<std::size_t>(config_.top_k))) {
    const float score = scores[pos];
    // A NaN score or threshold never passes.
    if (!(score >= config_.score_threshold) || pos >= store_.chunks.size()) continue;
    results.push_back({store_.chunks[pos], score});
  }
  return results;
}

}  // namespace vell
