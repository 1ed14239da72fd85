#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/ingestor/decode.h"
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

TEST(IngestText, GarbageIsDecodedNotRefused) {
  // The decoded text (3538 characters, pinned by the decoder's own test) in
  // windows of 500 that step by 450: nothing trimmed, nothing lost.
  const auto path = kData / "garbage.txt";
  auto r = ingest_text(path, 500, 50);
  ASSERT_TRUE(r.ok()) << r.error();
  const auto contents =
      testing::checked_contents(*r, "text", path.string(), testing::PlaceholderId::Zero);
  ASSERT_EQ(contents.size(), 8u);
  std::string rebuilt = contents.front();
  for (std::size_t i = 1; i < contents.size(); ++i) {
    std::size_t skip = 0;  // the 50 characters shared with the previous window
    for (int k = 0; k < 50; ++k) {
      do ++skip;
      while (skip < contents[i].size() &&
             (static_cast<unsigned char>(contents[i][skip]) & 0xC0) == 0x80);
    }
    EXPECT_TRUE(rebuilt.ends_with(contents[i].substr(0, skip))) << i;
    rebuilt += contents[i].substr(skip);
  }
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(rebuilt, decode_text(std::string(std::istreambuf_iterator<char>(in), {})));

  auto html = ingest_text(kData / "garbage.html", 500, 50);
  ASSERT_TRUE(html.ok()) << html.error();
  EXPECT_FALSE(html->empty());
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
