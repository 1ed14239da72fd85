// Similarity search over 100,000 and 1,000,000 stored vectors of 384
// dimensions: time per query, bytes of vector data scanned per second, and
// ratios to a memory-read probe and to the plain scalar loop, all measured in
// this run on this machine.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/search.h"
#include "core/store.h"
#include "core/worker_pool.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Clock is steady_clock, which is never set back, so a change of the system time during a run
// cannot distort a figure.
double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Median wall time of `runs` calls of fn.
template <class F>
double median_seconds(int runs, F fn) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    fn();
    t.push_back(seconds_since(start));
  }
  std::sort(t.begin(), t.end());
  // With an odd count this is the true middle: 7 runs give index 3, with three times on either
  // side. `runs` must be at least 1, because an empty vector has no element 0.
  return t[t.size() / 2];
}

// Reads bytes [begin, end) and folds them so the loads cannot be dropped.
#if defined(__x86_64__)
__attribute__((target("avx2"))) std::uint64_t read_avx2(const char* begin, const char* end) {
  // Four separate accumulators let the loads overlap; a single one would make each XOR wait for
  // the one before it and could hide the memory's speed.
  __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
  // Only whole 128-byte blocks are read. A 384-dimension vector is 1536 bytes, or 12 blocks, so a
  // range made of whole vectors leaves no tail.
  for (const char* p = begin; p + 128 <= end; p += 128) {
    a = _mm256_xor_si256(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    b = _mm256_xor_si256(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)));
    c = _mm256_xor_si256(c, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 64)));
    d = _mm256_xor_si256(d, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 96)));
  }
  a = _mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d));
  alignas(32) std::uint64_t out[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(out), a);
  return out[0] ^ out[1] ^ out[2] ^ out[3];
}
#endif

std::uint64_t read_plain(const char* begin, const char* end) {
  std::uint64_t a = 0, b = 0;
  for (const char* p = begin; p + 16 <= end; p += 16) {
    std::uint64_t x, y;
    // memcpy reads the eight bytes without requiring `p` to be aligned or breaking the aliasing
    // rules.
    std::memcpy(&x, p, 8);
    std::memcpy(&y, p + 8, 8);
    a ^= x;
    b ^= y;
  }
  return a ^ b;
}

std::uint64_t read_range(const char* begin, const char* end) {
#if defined(__x86_64__)
  // The choice has to be made at run time: read_avx2 is compiled for AVX2 whatever the build's
  // target, and its instructions would fault on a CPU that lacks them.
  if (__builtin_cpu_supports("avx2")) return read_avx2(begin, end);
#endif
  return read_plain(begin, end);
}

// Read bandwidth in bytes/s over the buffer, on one thread or on the whole
// search pool with the same dynamic chunks a search uses.
double read_bandwidth(const char* data, std::size_t bytes, bool all_threads) {
  // Atomic because several pool threads fold their results into it.
  std::atomic<std::uint64_t> sink{0};
  const double s = median_seconds(5, [&] {
    if (!all_threads) {
      sink ^= read_range(data, data + bytes);
      return;
    }
    constexpr std::size_t kChunk = 2048 * 384 * 4;
    // Rounded up so that a partial last chunk counts: 100,000 vectors are 153,600,000 bytes, which
    // at 3,145,728 per chunk makes 49 chunks, the last holding 1,696 vectors. The std::min below
    // clips that chunk to the buffer's end.
    const std::size_t chunks = (bytes + kChunk - 1) / kChunk;
    std::atomic<std::size_t> next{0};
    auto& pool = vell::WorkerPool::search();
    pool.parallel_for(pool.threads(), [&](std::size_t) {
      // Folding into a local and touching `sink` once at the end keeps the threads from contending
      // for the shared value on every chunk.
      std::uint64_t local = 0;
      // fetch_add hands each chunk index to exactly one caller, so a faster thread simply takes
      // more chunks. `next` is created anew for every timed run; otherwise later runs would find
      // no chunks left.
      for (std::size_t c; (c = next.fetch_add(1)) < chunks;)
        local ^= read_range(data + c * kChunk, data + std::min(bytes, (c + 1) * kChunk));
      sink ^= local;
    });
  });
  // Makes the output depend on the folded value, so the compiler has to keep the reads.
  if (sink.load() == 42) std::puts("");
  return static_cast<double>(bytes) / s;
}

const char* kernel_name(vell::ScoreKernel k) {
  switch (k) {
    case vell::ScoreKernel::Avx512:
      return "AVX-512";
    case vell::ScoreKernel::Avx2:
      return "AVX2";
    case vell::ScoreKernel::Sse2:
      return "SSE2";
    case vell::ScoreKernel::Scalar:
      return "scalar";
    default:
      return "auto";
  }
}

void run(std::size_t n, std::size_t dim) {
  std::printf("\n== %zu stored vectors x %zu dimensions (%.0f MB of vector data)\n", n, dim,
              static_cast<double>(n * dim * 4) / 1e6);
  auto opened = vell::Store::open(":memory:", vell::VellConfig{});
  if (!opened) {
    std::printf("store: %s\n", opened.error().c_str());
    return;
  }
  vell::Store store = std::move(opened).value();
  // The fixed seed gives the same vectors and query each time the same build runs.
  std::mt19937 rng(1);
  std::normal_distribution<float> normal;
  std::vector<float> v(dim);
  store.vectors.reserve(n, n * dim);
  // One chunk per vector, so that index i means the same entry in both lists.
  store.chunks.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (float& x : v) x = normal(rng);
    store.vectors.push_back(v);
    store.chunks[i].chunk_index = static_cast<std::int64_t>(i);
  }
  std::vector<float> query(dim);
  for (float& x : query) x = normal(rng);

  const double bytes = static_cast<double>(n * dim * sizeof(float));
  // Taken after the last push_back, since growing the list could move its data.
  const char* raw = reinterpret_cast<const char*>(store.vectors.data());
  const double bw1 = read_bandwidth(raw, n * dim * sizeof(float), false);
  const double bwn = read_bandwidth(raw, n * dim * sizeof(float), true);
  std::printf("memory-read probe: %.1f GB/s on 1 thread, %.1f GB/s on %zu threads\n", bw1 / 1e9,
              bwn / 1e9, vell::WorkerPool::search().threads());

  std::vector<float> scores(n), reference(n);
  const int runs = n >= 1000000 ? 7 : 21;
  // The definition, one vector after another on one thread.
  const double scalar = median_seconds(n >= 1000000 ? 3 : 7, [&] {
    // Also fills `reference`, which the kernel loop below compares against, so this has to run
    // first.
    for (std::size_t i = 0; i < n; ++i) reference[i] = vell::cosine_score(query, store.vectors[i]);
  });
  std::printf("%-34s %9.2f ms  %6.1f GB/s\n", "scalar reference, 1 thread", scalar * 1e3,
              bytes / scalar / 1e9);

  for (vell::ScoreKernel k :
       {vell::ScoreKernel::Avx512, vell::ScoreKernel::Avx2, vell::ScoreKernel::Sse2}) {
    if (!vell::score_kernel_supported(k)) continue;
    for (bool parallel : {false, true}) {
      const double t = median_seconds(
          runs, [&] { vell::cosine_scores(store.vectors, query, scores, k, parallel); });
      // Compares the scores of the last timed run bit by bit, outside the timing. Even a
      // difference in the last bit counts, as would 0.0 against -0.0.
      std::size_t mismatches = 0;
      for (std::size_t i = 0; i < n; ++i)
        mismatches += std::memcmp(&scores[i], &reference[i], sizeof(float)) != 0;
      const std::string name =
          std::string(kernel_name(k)) + " scores, " + (parallel ? "all threads" : "1 thread");
      std::printf("%-34s %9.2f ms  %6.1f GB/s  %5.2fx probe  %6.1fx scalar  mismatches %zu\n",
                  name.c_str(), t * 1e3, bytes / t / 1e9, bytes / t / (parallel ? bwn : bw1),
                  scalar / t, mismatches);
    }
  }

  // The goal figures: a whole search (scores with the kernel the CPU picks,
  // then the best 5) against the probe, measured in turns so that a busy
  // machine slows both alike.
  for (bool parallel : {false, true}) {
    std::vector<double> probe, search;
    for (int r = 0; r < runs; ++r) {
      // Turns the bandwidth back into seconds. Each entry is already the median of five reads, so
      // one turn is five reads followed by one search.
      probe.push_back(bytes / read_bandwidth(raw, n * dim * sizeof(float), parallel));
      const auto t0 = Clock::now();
      vell::cosine_scores(store.vectors, query, scores, vell::ScoreKernel::Auto, parallel);
      if (vell::select_best(scores, 5, parallel).size() != 5) std::puts("no results");
      search.push_back(seconds_since(t0));
    }
    std::sort(probe.begin(), probe.end());
    std::sort(search.begin(), search.end());
    const double p = probe[probe.size() / 2], t = search[search.size() / 2];
    // Both times cover the same bytes, so p / t is the share of the probe's bandwidth that the
    // search reaches: a probe of 80 ms and a search of 100 ms give 0.80.
    std::printf("search with %s, %-11s %9.2f ms  %6.1f GB/s  %5.2f of the probe (%.1f GB/s)\n",
                kernel_name(vell::auto_score_kernel()), parallel ? "all threads" : "1 thread",
                t * 1e3, bytes / t / 1e9, p / t, bytes / p / 1e9);
  }

  vell::VellConfig config;
  config.top_k = 5;
  // The lowest value a cosine can take, so that the threshold does not thin out the results.
  config.score_threshold = -1.0f;
  const vell::Retriever retriever(config, store);
  std::size_t found = 0;
  const double search = median_seconds(runs, [&] { found += retriever.search(query).size(); });
  std::printf("%-34s %9.2f ms  %6.1f GB/s  %5.2fx probe  %6.1fx scalar\n",
              "Retriever::search, top_k 5", search * 1e3, bytes / search / 1e9,
              bytes / search / bwn, scalar / search);
  // Selects from the scores left by the last search above, so no scoring is included in this time.
  const double select = median_seconds(runs, [&] { found += vell::select_best(scores, 5).size(); });
  std::vector<std::size_t> order(n);
  // The indices are refilled in every run because the previous sort left them ordered; that small
  // cost is part of the time. Stable sorting keeps equal scores in index order.
  const double full_sort = median_seconds(3, [&] {
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  });
  std::printf("%-34s %9.2f ms  (a full stable sort: %.2f ms)\n", "  of which top-5 selection",
              select * 1e3, full_sort * 1e3);
  // Using the summed result sizes here also keeps the timed calls from being optimised away.
  if (found == 0) std::puts("no results");
}

}  // namespace

int main() {
  std::printf("search benchmark: %zu logical processors; the scoring kernel for this CPU is %s\n",
              vell::WorkerPool::logical_processors(), kernel_name(vell::auto_score_kernel()));
  std::printf(
      "goal at 1,000,000 x 384: a search at least 0.8 of the probe, on 1 and on all threads\n");
  // Everything the run allocates is local to it, so the smaller set is released before the larger
  // one, about 1.5 GB of vectors, is built.
  run(100000, 384);
  run(1000000, 384);
  return 0;
}
