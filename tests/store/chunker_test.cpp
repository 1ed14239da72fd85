/*
 * Checks that chunk_text cuts a text into overlapping windows counted in code points, and that the
 * timestamp helpers give whole decimal seconds. A table of written-out cases fixes exact output. A
 * seeded random test then checks what follows from the cutting rule: the number of chunks, their
 * lengths, the shared overlap and a lossless rebuild. A long text shows that limits outside the
 * valid range still come to an end.
 */
#include "core/chunker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/text.h"

namespace vell {
namespace {

using Chunks = std::vector<std::string>;

// size and overlap count code points, not bytes. A limit is valid when size is at least 1 and
// overlap is below size; some rows break this on purpose.
struct Case {
  const char* name;
  std::string text;
  std::uint64_t size;
  std::uint64_t overlap;
  Chunks want;
};

TEST(ChunkText, Windows) {
  // U+3042 HIRAGANA A takes three bytes.
  const std::string a = "\xE3\x81\x82", i = "\xE3\x81\x84", u = "\xE3\x81\x86", e = "\xE3\x81\x88",
                    o = "\xE3\x81\x8A", ka = "\xE3\x81\x8B";
  const std::string flag = "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5";  // two regional indicators
  const std::string combining = "e\xCC\x81";                    // e + COMBINING ACUTE ACCENT
  // Windows start every size - overlap characters, and the first one to reach the end is the last.
  // Ten characters by 4 with overlap 1 start at 0, 3 and 6; since 6 + 4 = 10, none starts at 9. An
  // eleventh character does need the window at 9, which gives "9A".
  const Case cases[] = {
      {"empty", "", 4, 1, {}},
      {"empty, broken limit", "", 0, 9, {}},
      {"fewer than size", "abc", 4, 1, {"abc"}},
      {"exactly size", "abcd", 4, 1, {"abcd"}},
      {"short text ignores overlap", "abcd", 4, 7, {"abcd"}},
      {"ten by four overlap one", "0123456789", 4, 1, {"0123", "3456", "6789"}},
      {"eleven by four overlap one", "0123456789A", 4, 1, {"0123", "3456", "6789", "9A"}},
      {"abutting windows", "0123456789", 4, 0, {"0123", "4567", "89"}},
      {"step one", "01234", 4, 3, {"0123", "1234"}},
      {"three-byte characters", a + i + u + e + o + ka, 4, 2, {a + i + u + e, u + e + o + ka}},
      {"flag halves count apart", flag + "x", 1, 0, {flag.substr(0, 4), flag.substr(4), "x"}},
      {"combining mark counts apart", combining + "f", 2, 0, {combining, "f"}},
      {"white space kept", " a\nb \r\n", 3, 1, {" a\n", "\nb ", " \r\n"}},
      // Outside the limit the chunker still ends and keeps every character.
      {"size zero", "abcdef", 0, 0, {"abcdef"}},
      {"overlap equal to size", "abcdef", 2, 2, {"ab", "cd", "ef"}},
      {"overlap above size", "abcde", 2, 9, {"ab", "cd", "e"}},
      {"invalid UTF-8 replaced",
       "ab\xFF"
       "cd",
       3,
       0,
       {"ab\xEF\xBF\xBD", "cd"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chunk_text(c.text, c.size, c.overlap), c.want) << c.name;
  }
}

// The consequences of the cutting rule, over random mixed-width texts.
TEST(ChunkText, WindowProperties) {
  std::mt19937 rng(7);
  // Covers all four UTF-8 lengths, so a cut counted in bytes would split characters or give wrong
  // lengths.
  const char32_t alphabet[] = {U'a', U' ', U'\n', 0xE9, 0x3042, 0x1F600, 0x10FFFF, 0x80};
  for (int round = 0; round < 300; ++round) {
    const std::size_t n = rng() % 60 + 1;
    std::string text;
    for (std::size_t k = 0; k < n; ++k) append_utf8(text, alphabet[rng() % std::size(alphabet)]);
    const std::uint64_t size = rng() % 12 + 1;
    // Taking the remainder by size keeps overlap below size, so step is at least 1 and the
    // division below is defined.
    const std::uint64_t overlap = rng() % size;
    const std::uint64_t step = size - overlap;
    const Chunks got = chunk_text(text, size, overlap);
    SCOPED_TRACE(testing::Message() << "n=" << n << " size=" << size << " overlap=" << overlap);

    if (n <= size) {
      ASSERT_EQ(got, Chunks{text});
      continue;
    }
    // The first window covers size characters and each later one adds step more, rounded up. For n
    // = 11, size 4, overlap 1: 1 + (7 + 2) / 3 = 4 chunks.
    ASSERT_EQ(got.size(), 1 + (n - size + step - 1) / step);
    std::string rebuilt;
    for (std::size_t k = 0; k < got.size(); ++k) {
      const std::string& c = got[k];
      ASSERT_TRUE(is_valid_utf8(c));
      const std::size_t len = count_code_points(c);
      if (k + 1 < got.size()) {
        ASSERT_EQ(len, size);
      } else {
        // A last chunk no longer than the overlap would repeat only characters the previous chunk
        // already holds.
        ASSERT_GT(len, overlap);
        ASSERT_LE(len, size);
      }
      // Drop the overlap shared with the previous chunk, then the rest follows on.
      std::size_t pos = 0;
      // Moves pos over overlap characters, whatever their byte width. The first chunk shares
      // nothing, so its pos stays 0 and it is added whole.
      for (std::uint64_t s = 0; k > 0 && s < overlap; ++s) next_code_point(c, pos);
      if (k > 0) {
        ASSERT_TRUE(rebuilt.ends_with(c.substr(0, pos)));
      }
      rebuilt += c.substr(pos);
    }
    ASSERT_EQ(rebuilt, text);
  }
}

TEST(ChunkText, LongTextWithBrokenLimitEnds) {
  const std::string text(200000, 'x');
  // A broken overlap is taken as none: 200000 / 1000 = 200 chunks. With UINT64_MAX, a plain size -
  // overlap would wrap around.
  EXPECT_EQ(chunk_text(text, 1000, 1000).size(), 200u);
  EXPECT_EQ(chunk_text(text, 1000, UINT64_MAX).size(), 200u);
  EXPECT_EQ(chunk_text(text, 0, 0).size(), 1u);
  EXPECT_EQ(chunk_text(text, UINT64_MAX, 3).size(), 1u);
}

TEST(Timestamp, WholeSecondsSinceEpoch) {
  using std::chrono::system_clock;
  using namespace std::chrono_literals;
  const system_clock::time_point epoch{};
  EXPECT_EQ(format_timestamp(epoch), "0");
  // The cast is needed because the clock's own duration may be coarser than nanoseconds, and such
  // a conversion is not implicit.
  EXPECT_EQ(
      format_timestamp(epoch + std::chrono::duration_cast<system_clock::duration>(999999900ns)),
      "0");
  EXPECT_EQ(format_timestamp(epoch + 1s), "1");
  EXPECT_EQ(format_timestamp(epoch + 1000000000s), "1000000000");
  EXPECT_EQ(format_timestamp(epoch + 1000000000s + 999ms), "1000000000");
  // Times before the epoch give "0", never a negative number.
  EXPECT_EQ(format_timestamp(epoch - 1ns * 100), "0");
  EXPECT_EQ(format_timestamp(epoch - 86400s), "0");
}

TEST(Timestamp, NowIsTheWallClock) {
  // The same clock as the timestamp: time() reads a coarser one that can still be
  // in the previous second.
  const auto seconds_now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Reading the clock on both sides bounds the value without assuming that the second stays the
  // same during the test.
  const std::int64_t before = seconds_now();
  const std::string now = now_timestamp();
  const std::int64_t after = seconds_now();
  ASSERT_FALSE(now.empty());
  EXPECT_NE(now[0], '0');
  EXPECT_EQ(now.find_first_not_of("0123456789"), std::string::npos);
  const std::int64_t value = std::stoll(now);
  EXPECT_GE(value, before);
  EXPECT_LE(value, after);
}

}  // namespace
}  // namespace vell
