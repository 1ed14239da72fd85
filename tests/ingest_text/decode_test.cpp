#include "core/ingestor/decode.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/ingestor/path_text.h"

namespace vell {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VELL_TEST_DATA) + "/ingest/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::string kJa = "日本語のテキストです。\n東京都は晴れ、気温は２０度。\n";
const std::string kFffd = "\xEF\xBF\xBD";

TEST(DecodeText, Utf8IsKeptAndItsByteOrderMarkDropped) {
  EXPECT_EQ(decode_text("plain caf\xC3\xA9"), "plain caf\xC3\xA9");
  EXPECT_EQ(decode_text("\xEF\xBB\xBF"
                        "abc"),
            "abc");
  EXPECT_EQ(decode_text("\xEF\xBB\xBF"), "");
  EXPECT_EQ(decode_text(""), "");
  // Only the first mark is dropped.
  EXPECT_EQ(decode_text("\xEF\xBB\xBF\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");
  EXPECT_EQ(decode_text(fixture("utf8_bom.txt")), "Grüße, café\n");
}

TEST(DecodeText, ByteOrderMarkWithInvalidUtf8StaysUtf8) {
  // Invalid bytes become U+FFFD; the Shift_JIS-looking pair at the end is not decoded as such.
  EXPECT_EQ(decode_text(fixture("utf8_bom_invalid.txt")), "abc" + kFffd + "def" + kFffd + kFffd);
  // Surrogates and overlong forms are invalid UTF-8.
  EXPECT_EQ(decode_text("\xEF\xBB\xBF\xED\xA0\x80"), kFffd + kFffd + kFffd);
  EXPECT_EQ(decode_text("\xEF\xBB\xBF\xC0\xAF"), kFffd + kFffd);
}

TEST(DecodeText, Utf16WithByteOrderMark) {
  EXPECT_EQ(decode_text(fixture("ja_utf16le_bom.txt")), kJa);
  EXPECT_EQ(decode_text(fixture("ja_utf16be_bom.txt")), kJa);
  const std::string A = "A";
  struct Case {
    std::string bytes, want;
  } cases[] = {
      {std::string("\xFF\xFE", 2), ""},
      {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},  // pair
      {std::string("\xFE\xFF\xD8\x3D\xDE\x00", 6), "\xF0\x9F\x98\x80"},  // pair, BE
      {std::string("\xFF\xFE\x3D\xD8\x41\x00", 6), kFffd + A},           // lone lead
      {std::string("\xFF\xFE\x00\xDE\x41\x00", 6), kFffd + A},           // lone trail
      {std::string("\xFF\xFE\x41\x00\x42", 5), A + kFffd},               // odd byte
      {std::string("\xFF\xFE\x41\x00\x3D\xD8", 6), A + kFffd},           // lead at end
      {std::string("\xFF\xFE\x3D\xD8\x41", 5), kFffd},                   // both: one error
      {std::string("\xFF\xFE\x3D\xD8\x3D\xD8\x00\xDE", 8), kFffd + "\xF0\x9F\x98\x80"},
      {std::string("\xFF\xFE\xFF\xFE\x41\x00", 6), "\xEF\xBB\xBF" + A},  // second mark kept
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode_text(c.bytes), c.want) << testing::PrintToString(c.bytes);
}

TEST(DecodeText, Utf16WithoutMarkIsNotDetected) {
  // ASCII in UTF-16LE is valid UTF-8 (with NULs) and stays as it is.
  const std::string raw = fixture("ascii_utf16le_nobom.txt");
  EXPECT_EQ(decode_text(raw), raw);
}

TEST(DecodeText, ShiftJis) {
  EXPECT_EQ(decode_text(fixture("ja_shift_jis.txt")), kJa);
  // Each case follows "あ" (82 A0), which makes the input invalid UTF-8. The expectations
  // are those of the WHATWG Shift_JIS decoder, including where it departs from JIS X 0208
  // and from the CP932 and iconv SHIFT_JIS tables.
  struct Case {
    std::string bytes, want;
  } cases[] = {
      {"\x5C", "\\"},
      {"\x7E", "~"},
      {"\x80", "\xC2\x80"},
      {"\xA0", kFffd},
      {"\xA1", "\xEF\xBD\xA1"},  // U+FF61
      {"\xDF", "\xEF\xBE\x9F"},  // U+FF9F
      {"\xFD", kFffd},
      {"\xFF", kFffd},
      {"\x81\x5F", "\xEF\xBC\xBC"},  // U+FF3C
      {"\x81\x60", "\xEF\xBD\x9E"},  // U+FF5E
      {"\x81\x61", "\xE2\x88\xA5"},  // U+2225
      {"\x81\x7C", "\xEF\xBC\x8D"},  // U+FF0D
      {"\x81\x91", "\xEF\xBF\xA0"},  // U+FFE0
      {"\x81\xCA", "\xEF\xBF\xA2"},  // U+FFE2
      {"\x87\x40", "\xE2\x91\xA0"},  // U+2460, NEC row 13
      {"\xED\x40", "\xE7\xBA\x8A"},  // U+7E8A, NEC-selected IBM extension
      {"\xFA\x40", "\xE2\x85\xB0"},  // U+2170, IBM extension
      {"\xF0\x40", "\xEE\x80\x80"},  // U+E000, user-defined area
      {"\xF9\xFC", "\xEE\x9D\x97"},  // U+E757
      {"\x81\x20", kFffd + " "},     // an ASCII trail byte is read again
      {"\x85\x40", kFffd + "@"},     // unmapped pair with an ASCII trail
      {"\x81\x7F", kFffd + "\x7F"},
      {"\x85\x80", kFffd},  // unmapped pair: both bytes consumed
      {"\x81\xFF", kFffd},
      {"\x81", kFffd},  // lead byte at the end
      {"\x82\xA0x", "\xE3\x81\x82x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_text("\x82\xA0" + c.bytes), "\xE3\x81\x82" + c.want)
        << testing::PrintToString(c.bytes);
  }
  // A short non-UTF-8 input without a mark is Shift_JIS too.
  EXPECT_EQ(decode_text("\xFF"), kFffd);
}

// Characters of a UTF-8 text, and how many of them are U+FFFD.
std::pair<std::size_t, std::size_t> count_characters(const std::string& utf8) {
  std::size_t characters = 0, replaced = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) ++characters;
    if (utf8.compare(i, kFffd.size(), kFffd) == 0) ++replaced;
  }
  return {characters, replaced};
}

TEST(DecodeText, NeverFailsOnGarbage) {
  // 4096 random bytes. The counts and both ends were worked out with an
  // independent decoder that follows the same rules.
  const std::string garbage = fixture("garbage.txt");
  ASSERT_EQ(garbage.size(), 4096u);
  const std::string sjis = decode_text(garbage);
  EXPECT_EQ(count_characters(sjis), (std::pair<std::size_t, std::size_t>{3538, 342}));
  EXPECT_TRUE(sjis.starts_with("D " + kFffd + "<" + kFffd + "\u8e08\uff82k0" + kFffd +
                               "\x0e\uff87\uff9d\x01\u827eu4\uff62"))
      << sjis.substr(0, 60);
  EXPECT_TRUE(
      sjis.ends_with("\x1a\u88f5\uff9b\u99f1W\x15\uff8d\u30c3\uff61g9U\uff97\uff97\u3002/"
                     "\u0439\u620e\u9781\b"));

  // Behind a UTF-16LE mark: 2048 units, two surrogate pairs, 62 unpaired surrogates.
  const std::string utf16 = decode_text(std::string("\xFF\xFE") + garbage);
  EXPECT_EQ(count_characters(utf16), (std::pair<std::size_t, std::size_t>{2046, 62}));
  EXPECT_TRUE(utf16.starts_with("\u2044\u3c82\ue6fd\uc2f1\u306b\u0ef9" + kFffd + "\ue401"));
  EXPECT_TRUE(utf16.ends_with("\u842f\u8f7a\ue85e\u08d9"));
}

TEST(PathText, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(path_text("dir/a\xFF"
                      "b.txt"),
            "dir/a" + kFffd + "b.txt");
  EXPECT_EQ(path_text("資料/メモ.txt"), "資料/メモ.txt");
}

TEST(PathExtension, FollowsTheNamingRules) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"README.MD", "md"},  {"notes.TXT", "txt"},  {"dir/archive.tar.gz", "gz"},
      {".txt", ""},         {".env", ""},          {"a.", ""},
      {"..", ""},           {"dir.d/file", ""},    {"", ""},
      {"dir/", ""},         {"/x/b.Csv/", "csv"},  {"x.ÄÖ", "äö"},
      {"x.İ", "i\xCC\x87"}, {"x.ΣΑΣ", "σας"},      {"x.ΣΑ", "σα"},
      {"x.t\xFF", ""},      {"x.\xFF/y.md", "md"}, {"..md", "md"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_extension(c.path), c.want) << c.path;
}

TEST(UnicodeLowercase, IsFullLowerCasing) {
  EXPECT_EQ(unicode_lowercase("ABC"), "abc");
  EXPECT_EQ(unicode_lowercase("İSTANBUL"), "i\xCC\x87stanbul");
  EXPECT_EQ(unicode_lowercase("ΟΔΟΣ ΟΔΟΣ."), "οδος οδος.");
  EXPECT_EQ(unicode_lowercase("Σ"), "σ");
  EXPECT_EQ(unicode_lowercase("ＡＢＣ"), "ａｂｃ");
}

}  // namespace
}  // namespace vell
