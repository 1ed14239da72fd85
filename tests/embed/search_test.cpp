/*
 * Checks cosine scoring, best-k selection and the retriever built on them against plain
 * restatements of their definitions. Random lists with awkward vectors go through the supported
 * kernels, threaded or not, and the scores must match the reference bit for bit. Selection is
 * compared with a stable sort over scores full of ties and NaN. The fixture then stores small
 * hand-made vectors in an in-memory store and checks order, threshold and cut of whole searches.
 */
#include "core/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "core/store.h"

namespace vell {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The definition, written out once more without any shared code.
float reference_score(const std::vector<float>& q, std::span<const float> v) {
  if (q.size() != v.size()) return 0.0f;
  float dot = 0.0f, qq = 0.0f, vv = 0.0f;
  // The sums run strictly from left to right. Float addition is not associative, so another order
  // could change the last bits that the tests compare.
  for (std::size_t j = 0; j < q.size(); ++j) {
    // Product and sum are two separately rounded steps; a fused multiply-add rounds once and can
    // end in another last bit.
    const float p = q[j] * v[j];
    dot = dot + p;
    const float a = q[j] * q[j];
    qq = qq + a;
    const float b = v[j] * v[j];
    vv = vv + b;
  }
  // A zero norm gives +0 instead of 0/0. A NaN sum is not equal to zero, so with no zero norm
  // beside it, it passes on to the division.
  if (qq == 0.0f || vv == 0.0f) return 0.0f;
  // Two roots, not the root of the product: with both sums at 1e30 the product would overflow a
  // float, while the roots multiply to 1e30.
  const float sq = std::sqrt(qq), sv = std::sqrt(vv);
  const float den = sq * sv;
  return dot / den;
}

// Stricter than ==: +0 and -0 differ here. Looser in one point: two NaNs match whatever their
// payload bits.
bool same_score(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) ||
         std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// Random vectors of dimension d, with some vectors of zeros, other lengths,
// NaN and infinite components, tiny and huge values, and repeated vectors.
VectorList random_store(std::mt19937& rng, std::size_t n, std::size_t d, bool specials) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<int> pick(0, 99);
  VectorList list;
  // Gives a tie something to copy when it is drawn for the very first vector.
  std::vector<float> previous(d, 0.5f);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<float> v(d);
    for (float& x : v) x = normal(rng);
    // 99 matches none of the branches below, so without specials the normal draw stays as it is.
    const int kind = specials ? pick(rng) : 99;
    if (kind < 3) {
      std::fill(v.begin(), v.end(), 0.0f);
    } else if (kind < 6) {
      v.resize(d + 1 + static_cast<std::size_t>(pick(rng) % 3));  // another length
    } else if (kind < 8 && d > 0) {
      // For d = 1 this leaves an empty vector.
      v.resize(d - 1);
    } else if (kind < 10 && d > 0) {
      v[static_cast<std::size_t>(pick(rng)) % d] = kNaN;
    } else if (kind < 11 && d > 0) {
      v[static_cast<std::size_t>(pick(rng)) % d] = -kInf;
    } else if (kind < 13) {
      // Components near 1e-22 have squares near 1e-44, close to the smallest subnormal float of
      // about 1.4e-45.
      for (float& x : v) x *= 1e-22f;  // squares underflow to subnormals or zero
    } else if (kind < 14) {
      for (float& x : v) x *= 1e19f;  // squares overflow
    } else if (kind < 20) {
      v = previous;  // a tie
    } else if (kind < 22) {
      // The zero takes the sign opposite to x, so both signs turn up while the norm is still zero.
      for (float& x : v) x = -x * 0.0f;  // signed zeros
    }
    previous = v;
    // Brings a vector of another length back to d, cut or padded with zeros, so a following tie
    // has the query's length and gets a real score.
    previous.resize(d);
    list.push_back(v);
  }
  return list;
}

std::vector<float> random_query(std::mt19937& rng, std::size_t d) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> q(d);
  for (float& x : q) x = normal(rng);
  return q;
}

const ScoreKernel kKernels[] = {ScoreKernel::Auto, ScoreKernel::Scalar, ScoreKernel::Sse2,
                                ScoreKernel::Avx2, ScoreKernel::Avx512};

// Scores the list with the kernels this machine supports, on one thread and in parallel, and
// compares with the reference. A failure reports the mismatch count and the first bad index
// instead of one message per vector.
void expect_kernels_match_reference(const VectorList& list, const std::vector<float>& q,
                                    const std::string& what) {
  std::vector<float> expected(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) expected[i] = reference_score(q, list[i]);
  for (ScoreKernel kernel : kKernels) {
    if (!score_kernel_supported(kernel)) continue;
    for (bool parallel : {false, true}) {
      // 123 lies far outside the range of a cosine, so a slot left unwritten shows up as a
      // mismatch.
      std::vector<float> got(list.size(), 123.0f);
      cosine_scores(list, q, got, kernel, parallel);
      std::size_t mismatches = 0, first = 0;
      for (std::size_t i = 0; i < list.size(); ++i)
        if (!same_score(got[i], expected[i]) && mismatches++ == 0) first = i;
      // The streamed values are evaluated on failure only, so got[first] is not read for an empty
      // list.
      EXPECT_EQ(mismatches, 0u) << what << " kernel " << static_cast<int>(kernel) << " parallel "
                                << parallel << " first at " << first << ": " << got[first] << " vs "
                                << expected[first];
    }
  }
}

TEST(CosineScores, EveryKernelGivesTheBitsOfTheSequentialDefinition) {
  std::mt19937 rng(7);
  // Lengths on both sides of 4, 8, 16 and 32 exercise full SIMD registers as well as the leftover
  // components after them.
  for (std::size_t d : {1u, 2u, 3u, 4u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 384u, 389u}) {
    for (std::size_t n : {0u, 1u, 5u, 8u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 200u}) {
      const VectorList list = random_store(rng, n, d, true);
      expect_kernels_match_reference(list, random_query(rng, d),
                                     "d=" + std::to_string(d) + " n=" + std::to_string(n));
    }
  }
}

TEST(CosineScores, LargeStoresSplitAcrossThreadsKeepEveryBit) {
  std::mt19937 rng(11);
  expect_kernels_match_reference(random_store(rng, 5000, 384, false), random_query(rng, 384),
                                 "uniform");
  // 4099 is 4096 + 3 and 130 is 128 + 2, so power-of-two blocks leave a remainder in both
  // directions.
  expect_kernels_match_reference(random_store(rng, 4099, 130, true), random_query(rng, 130),
                                 "mixed");
}

TEST(CosineScores, QueriesThatMakeEveryScoreZeroOrNaN) {
  std::mt19937 rng(3);
  const VectorList list = random_store(rng, 100, 16, true);
  std::vector<float> q(16, 0.0f);
  expect_kernels_match_reference(list, q, "zero query");
  // The stored vectors have 15 to 19 components, so an empty query differs in length from each and
  // scores 0.
  expect_kernels_match_reference(list, {}, "empty query");
  // Vectors of length 16 with a nonzero norm now score NaN; zero norms and other lengths still
  // score 0.
  q[3] = kNaN;
  expect_kernels_match_reference(list, q, "NaN query");
  // The dot product becomes infinite or NaN and the query's norm infinite, so the quotient is NaN
  // where the zero rules do not apply.
  q[3] = kInf;
  expect_kernels_match_reference(list, q, "infinite query");
  std::vector<float> scores(list.size());
  cosine_scores(list, std::vector<float>(16, 0.0f), scores);
  for (float s : scores) EXPECT_EQ(std::bit_cast<std::uint32_t>(s), 0u);  // positive zero
}

// The order by definition: a stable sort by score, NaN last.
std::vector<std::size_t> reference_order(const std::vector<float>& scores) {
  std::vector<std::size_t> pos(scores.size());
  std::iota(pos.begin(), pos.end(), 0);
  std::stable_sort(pos.begin(), pos.end(), [&](std::size_t a, std::size_t b) {
    const float x = scores[a], y = scores[b];
    // A number goes before NaN, and two NaNs count as equal. Plain > would make NaN equivalent to
    // everything, which is no valid ordering for the sort.
    if (std::isnan(x) || std::isnan(y)) return !std::isnan(x) && std::isnan(y);
    return x > y;
  });
  return pos;
}

TEST(SelectBest, MatchesAStableSortWithTiesSignedZerosAndNaN) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> pick(0, 19);
  for (std::size_t n : {1u, 2u, 10u, 1000u, 100000u}) {
    std::vector<float> scores(n);
    for (float& s : scores) {
      const int k = pick(rng);
      // The last case yields eighths from -1.25 to 1.125, exact in float. With so few distinct
      // values, large inputs are full of ties.
      s = k == 0 ? kNaN : k == 1 ? -0.0f : k == 2 ? 0.0f : static_cast<float>(pick(rng) - 10) / 8;
    }
    const auto order = reference_order(scores);
    // For n = 1, n / 2 asks for nothing; n + 3 asks for more than there is and must give n
    // positions.
    for (std::size_t k :
         {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{100}, n / 2, n, n + 3}) {
      for (bool parallel : {false, true}) {
        const auto got = select_best(scores, k, parallel);
        const std::vector<std::size_t> want(
            order.begin(), order.begin() + static_cast<std::ptrdiff_t>(std::min(k, n)));
        ASSERT_EQ(got, want) << "n=" << n << " k=" << k << " parallel=" << parallel;
      }
    }
  }
  EXPECT_TRUE(select_best(std::vector<float>{1.0f, 2.0f}, 0).empty());
  EXPECT_TRUE(select_best({}, 5).empty());
}

class RetrieverTest : public ::testing::Test {
 protected:
  // Each call opens a new store in place of the last one. The position goes into the file path,
  // "/f3" for vector 3, where search() reads it back.
  void fill(const std::vector<std::vector<float>>& vectors) {
    auto opened = Store::open(":memory:", VellConfig{});
    ASSERT_TRUE(opened.ok()) << opened.error();
    store_.emplace(std::move(opened).value());
    for (std::size_t i = 0; i < vectors.size(); ++i) {
      Chunk c;
      c.source_type = "text";
      c.file_path = "/f" + std::to_string(i);
      c.chunk_index = static_cast<std::int64_t>(i);
      c.content = "chunk " + std::to_string(i);
      c.ingested_at = "0";
      ASSERT_TRUE(store_->insert_chunk(c, vectors[i]).ok());
    }
  }

  // Positions (from the file paths) and scores of a search.
  std::vector<std::pair<int, float>> search(std::vector<float> q, std::uint64_t top_k,
                                            float threshold) {
    VellConfig config;
    config.top_k = top_k;
    config.score_threshold = threshold;
    std::vector<std::pair<int, float>> out;
    for (const SearchResult& r : Retriever(config, *store_).search(q))
      out.emplace_back(std::stoi(r.chunk.file_path.substr(2)), r.score);
    return out;
  }

  std::vector<int> positions(std::vector<float> q, std::uint64_t top_k, float threshold) {
    std::vector<int> out;
    for (auto& [pos, score] : search(std::move(q), top_k, threshold)) out.push_back(pos);
    return out;
  }

  // Empty until fill() has run, so a test must call fill() before search().
  std::optional<Store> store_;
};

using Positions = std::vector<int>;

TEST_F(RetrieverTest, EmptyStoreAndTopKZeroGiveNothing) {
  fill({});
  EXPECT_TRUE(search({1, 0}, 5, -1).empty());
  fill({{1, 0}, {0, 1}});
  EXPECT_TRUE(search({1, 0}, 0, -1).empty());
}

TEST_F(RetrieverTest, OrderCutAndThreshold) {
  // Scores against (1, 0): 0.9, 0.8, 0.7 at positions 0, 1, 2.
  auto unit = [](float c) { return std::vector<float>{c, std::sqrt(1 - c * c)}; };
  // unit(c) has length 1 and cosine c with (1, 0); unit(0.8) is about (0.8, 0.6).
  fill({unit(0.9f), unit(0.8f), unit(0.7f)});
  // The threshold drops 0.8 although top_k still has room for it.
  EXPECT_EQ(positions({1, 0}, 2, 0.85f), Positions{0});
  EXPECT_EQ(positions({1, 0}, 10, -1), (Positions{0, 1, 2}));
  EXPECT_TRUE(search({1, 0}, 10, 0.95f).empty());
  // No comparison with NaN holds, so no score reaches this threshold.
  EXPECT_TRUE(search({1, 0}, 10, kNaN).empty());
  const auto r = search(unit(0.9f), 1, 0);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NEAR(r[0].second, 1.0f, 1e-6f);
}

TEST_F(RetrieverTest, TiesKeepTheStoredOrderAlsoAtTheCut) {
  fill({{0, 1}, {2, 0}, {1, 0}, {3, 0}, {-1, 0}});
  EXPECT_EQ(positions({1, 0}, 10, -2), (Positions{1, 2, 3, 0, 4}));
  // The cut falls inside a tie of three scores of exactly 1, and the earliest stored ones win.
  EXPECT_EQ(positions({1, 0}, 2, -2), (Positions{1, 2}));
}

TEST_F(RetrieverTest, OtherLengthsAndZeroVectorsScoreZeroBetweenPositiveAndNegative) {
  fill({{-1, 0}, {1, 0, 0}, {0, 0}, {1, 1}, {}});
  // Scores are -1, 0, 0, about 0.707 and 0. The threshold is inclusive, so the zeros stay and only
  // -1 goes.
  const auto r = search({1, 0}, 10, 0);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].first, 3);
  EXPECT_EQ((Positions{r[1].first, r[2].first, r[3].first}), (Positions{1, 2, 4}));
  for (int i = 1; i < 4; ++i) EXPECT_EQ(std::bit_cast<std::uint32_t>(r[i].second), 0u);
  EXPECT_EQ(positions({1, 0}, 10, -1), (Positions{3, 1, 2, 4, 0}));
  // A zero query scores everything 0.
  EXPECT_EQ(positions({0, 0}, 10, 0), (Positions{0, 1, 2, 3, 4}));
}

TEST_F(RetrieverTest, NaNScoresAreNeverReturnedAndRankAfterEveryNumber) {
  fill({{kNaN, 1}, {-1, 0}, {1, 0}, {kInf, 0}, {0, 1}});
  // Scores: NaN, -1, 1, NaN (inf/inf), 0.
  EXPECT_EQ(positions({1, 0}, 10, -5), (Positions{2, 4, 1}));
  // The NaN-scored chunks do not take the places of the three others.
  EXPECT_EQ(positions({1, 0}, 3, -5), (Positions{2, 4, 1}));
  // NaN times 0 is NaN too, so even (0, 1) gets no number.
  EXPECT_TRUE(search({kNaN, 0}, 10, -5).empty());
}

}  // namespace
}  // namespace vell
