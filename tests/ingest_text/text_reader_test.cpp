#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/ingestor/text.h"
#include "tests/support/reader_chunks.h"

namespace vell {
namespace {

const std::filesystem::path kData = std::filesystem::path(VELL_TEST_DATA) / "ingest";

TEST(IngestText, DecodesAndTrimsEachKindOfFile) {
  struct Case {
    const char* file;
    std::string want;
  } cases[] = {
      {"ja_shift_jis.txt", "日本語のテキストです。\n東京都は晴れ、気温は２０度。"},
      {"ja_utf16le_bom.txt", "日本語のテキストです。\n東京都は晴れ、気温は２０度。"},
      {"ja_utf16be_bom.txt", "日本語のテキストです。\n東京都は晴れ、気温は２０度。"},
      {"utf8_bom.txt", "Grüße, café"},
      {"notes.TXT", "Upper-case extension."},
      {"mixed.md",
       "Intro em and strong\nhard break\nsoft & done\nquoted\n\nindented code\n\n"
       "https://example.org & *escaped*"},
      {"sample.html", "Page title\nHello\nworld\n!\nAfter\nlink\ncafé & tea"},
  };
  for (const auto& c : cases) {
    auto r = ingest_text(kData / c.file, 10000, 100);
    ASSERT_TRUE(r.ok()) << c.file << ": " << r.error();
    EXPECT_EQ(testing::checked_contents(*r, "text", (kData / c.file).string(),
                                        testing::PlaceholderId::Zero),
              std::vector<std::string>{c.want})
        << c.file;
  }
}

TEST(IngestText, EmptyResultsGiveNoChunks) {
  for (const char* file :
       {"empty.txt", "blank.txt", "whitespace_only.html", "scripts_only.htm", "html_block.md"}) {
    auto r = ingest_text(kData / file, 100, 10);
    ASSERT_TRUE(r.ok()) << file << ": " << r.error();
    EXPECT_TRUE(r->empty()) << file;
  }
}

TEST(IngestText, CutsIntoNumberedChunksWithOneTimestamp) {
  const auto path = kData / "ja_shift_jis.txt";
  auto r = ingest_text(path, 8, 3);
  ASSERT_TRUE(r.ok()) << r.error();
  // 26 characters in windows of 8 that step by 5.
  EXPECT_EQ(testing::checked_contents(*r, "text", path.string(), testing::PlaceholderId::Zero),
            (std::vector<std::string>{"日本語のテキスト", "キストです。\n東", "。\n東京都は晴れ",
                                      "は晴れ、気温は２", "温は２０度。"}));
  for (const Chunk& c : *r) EXPECT_EQ(c.ingested_at, r->front().ingested_at);
}

TEST(IngestText, ReadFailures) {
  auto missing = ingest_text(kData / "no_such_file.txt", 100, 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Failed to read " + (kData / "no_such_file.txt").string() +
                                 ": No such file or directory");
  auto dir = ingest_text(kData, 100, 10);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error(), "Failed to read " + kData.string() + ": Is a directory");
  // A path that is not valid UTF-8 is shown with U+FFFD.
  auto bad = ingest_text(kData / "no\xFFsuch.txt", 100, 10);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(
      bad.error().rfind("Failed to read " + (kData / "no\xEF\xBF\xBDsuch.txt").string() + ": ", 0),
      0u);
}

// The text of windows that step by (size - overlap), with the shared characters
// dropped; checks that each window starts with the end of the one before.
std::string rebuild(const std::vector<std::string>& contents, int overlap) {
  std::string rebuilt = contents.front();
  for (std::size_t i = 1; i < contents.size(); ++i) {
    std::size_t skip = 0;
    for (int k = 0; k < overlap; ++k) {
      do ++skip;
      while (skip < contents[i].size() &&
             (static_cast<unsigned char>(contents[i][skip]) & 0xC0) == 0x80);
    }
    EXPECT_TRUE(rebuilt.ends_with(contents[i].substr(0, skip))) << i;
    rebuilt += contents[i].substr(skip);
  }
  return rebuilt;
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::size_t count_of(std::string_view s, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t p = s.find(what); p != std::string_view::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

TEST(IngestText, GarbageIsDecodedNotRefused) {
  // 4096 random bytes read as Shift_JIS: 3538 characters, 342 of them U+FFFD, with
  // the ends below (worked out independently for the decoder's test), in windows
  // of 500 that step by 450: nothing trimmed, nothing lost.
  const auto path = kData / "garbage.txt";
  auto r = ingest_text(path, 500, 50);
  ASSERT_TRUE(r.ok()) << r.error();
  const auto contents =
      testing::checked_contents(*r, "text", path.string(), testing::PlaceholderId::Zero);
  ASSERT_EQ(contents.size(), 8u);
  for (std::size_t i = 0; i < contents.size(); ++i)
    EXPECT_EQ(code_points(contents[i]), i < 7 ? 500u : 388u) << i;
  const std::string text = rebuild(contents, 50);
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(code_points(text), 3538u);
  EXPECT_EQ(count_of(text, fffd), 342u);
  EXPECT_TRUE(text.starts_with("D " + fffd + "<" + fffd + "\u8e08\uff82k0" + fffd +
                               "\x0e\uff87\uff9d\x01\u827eu4\uff62"))
      << text.substr(0, 60);
  EXPECT_TRUE(
      text.ends_with("\x1a\u88f5\uff9b\u99f1W\x15\uff8d\u30c3\uff61g9U\uff97\uff97\u3002/"
                     "\u0439\u620e\u9781\b"));
}

TEST(IngestText, GarbageHtmlKeepsTheTextAroundItsTwoTags) {
  // 2048 random bytes, decoded as Shift_JIS. Two runs of bytes happen to form tags of
  // unknown elements: "<Y'..." at 0x1FC up to the ">" at 0x266, and "<t..." at 0x70B
  // up to the ">" at 0x732. Nothing else is markup: the other "<" are followed by no
  // letter and no "&" starts a reference. So the text is three runs: the bytes before,
  // between and after the tags, with NULs dropped (11 in the first two runs), CR and
  // CR LF made LF, the other control characters (but tab, LF and FF) read as U+FFFD,
  // each run trimmed. The figures come from a separate Shift_JIS decode of those byte ranges.
  const auto path = kData / "garbage.html";
  auto r = ingest_text(path, 500, 50);
  ASSERT_TRUE(r.ok()) << r.error();
  const auto contents =
      testing::checked_contents(*r, "text", path.string(), testing::PlaceholderId::Zero);
  ASSERT_EQ(contents.size(), 4u);
  const std::string text = rebuild(contents, 50);

  // Each run: its UTF-8 bytes, characters, U+FFFD among them, first and last 8 characters.
  struct Run {
    std::size_t bytes, characters, replacements;
    std::string_view head, tail;
  } const runs[] = {
      {955, 432, 88, "\xEF\xBF\xBD.+\xEF\xBD\xB8V\xE6\x8D\xA9l\xEF\xBF\xBD",
       "\xEF\xBE\x8D\xE9\x8F\x83\xEF\xBE\x92\xEF\xBE\x85\xEF\xBF\xBD\xEF\xBF\xBD"
       "7\xE8\xB9\x89"},
      {2233, 1036, 238,
       "\xEF\xBF\xBD\xEF\xBF\xBDm\xEF\xBE\x96\xEF\xBD\xAA\xEF\xBF\xBD"
       "f\xEF\xBE\x9C",
       "]z)\xEF\xBD\xB3\xEF\xBF\xBD\xEF\xBF\xBD\x09\xEF\xBE\x9D"},
      {407, 169, 50, "L|\xEF\xBF\xBD\xE8\xBD\x8D\xEF\xBF\xBD\xEF\xBE\x84\xEF\xBD\xB3,",
       "qL\xEF\xBF\xBD\xEF\xBF\xBD\xE8\x97\x9C"
       "b\xEF\xBE\x9D\xEF\xBF\xBD"},
  };
  std::size_t at = 0;
  for (const Run& run : runs) {
    if (at > 0) {
      ASSERT_LT(at, text.size());
      EXPECT_EQ(text[at++], '\n');
    }
    const std::string_view t = std::string_view(text).substr(at, run.bytes);
    EXPECT_EQ(code_points(t), run.characters) << run.head;
    EXPECT_EQ(count_of(t, "\xEF\xBF\xBD"), run.replacements) << run.head;
    EXPECT_TRUE(t.starts_with(run.head)) << run.head;
    EXPECT_TRUE(t.ends_with(run.tail)) << run.tail;
    at += run.bytes;
  }
  EXPECT_EQ(at, text.size());
  // CRs and LFs inside the runs: 18 line breaks besides the two between runs.
  EXPECT_EQ(count_of(text, "\n"), 20u);
}

TEST(SourceTypeForExtension, Table) {
  struct Case {
    const char* ext;
    const char* want;
  } cases[] = {{"md", "text"},         {"txt", "text"},         {"htm", "text"},
               {"html", "text"},       {"pdf", "pdf"},          {"csv", "spreadsheet"},
               {"ods", "spreadsheet"}, {"xlsx", "spreadsheet"}, {"sql", "sqlite_dump"},
               {"mp3", "audio"},       {"m4a", "audio"},        {"ogg", "audio"},
               {"wav", "audio"},       {"flac", "audio"},       {"jpg", "image"},
               {"png", "image"},       {"tif", "image"},        {"jpeg", "image"},
               {"tiff", "image"},      {"webp", "image"},       {"mp4", "video"},
               {"mkv", "video"},       {"mov", "video"},        {"avi", "video"},
               {"db", "sqlite"},       {"sqlite", "sqlite"},    {"sqlite3", "sqlite"},
               {"xls", "unknown"},     {"", "unknown"},         {"TXT", "unknown"}};
  for (const auto& c : cases) EXPECT_EQ(source_type_for_extension(c.ext), c.want) << c.ext;
}

}  // namespace
}  // namespace vell
