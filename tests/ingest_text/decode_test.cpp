#include "core/ingestor/decode.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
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

TEST(DecodeText, NeverFailsOnGarbage) {
  const std::string garbage = fixture("garbage.txt");
  ASSERT_FALSE(garbage.empty());
  const std::string out = decode_text(garbage);
  EXPECT_FALSE(out.empty());
  EXPECT_EQ(decode_text(std::string("\xFF\xFE") + garbage).empty(), false);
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
