#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/chunker.h"
#include "core/ingestor/text.h"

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
    ASSERT_EQ(r->size(), 1u) << c.file;
    const Chunk& chunk = r->front();
    EXPECT_EQ(chunk.content, c.want) << c.file;
    EXPECT_EQ(chunk.source_type, "text");
    EXPECT_EQ(chunk.file_path, (kData / c.file).string());
    EXPECT_EQ(chunk.id, 0);
    EXPECT_EQ(chunk.chunk_index, 0);
    EXPECT_FALSE(chunk.page.has_value());
    EXPECT_FALSE(chunk.ingested_at.empty());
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
  const auto want = chunk_text("日本語のテキストです。\n東京都は晴れ、気温は２０度。", 8, 3);
  ASSERT_EQ(r->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*r)[i].content, want[i]);
    EXPECT_EQ((*r)[i].chunk_index, static_cast<std::int64_t>(i));
    EXPECT_EQ((*r)[i].id, 0);
    EXPECT_EQ((*r)[i].ingested_at, r->front().ingested_at);
  }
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
  for (const char* file : {"garbage.txt", "garbage.html"}) {
    auto r = ingest_text(kData / file, 500, 50);
    ASSERT_TRUE(r.ok()) << file;
    EXPECT_FALSE(r->empty()) << file;
  }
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
