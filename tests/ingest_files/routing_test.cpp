#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/ingestor/ingestor.h"
#include "tests/ingest_files/files.h"

namespace vell {
namespace {

using testing::ingest_data;
using testing::TempDir;
using testing::write_bytes;

TEST(IngestFile, ExtensionsWithoutReaderGiveNothing) {
  TempDir dir;
  const auto file = dir / "report";
  write_bytes(file, "some words that no reader will ever see");
  // The extension arrives lower-cased; anything else, upper case included, has no route.
  for (const char* ext : {"xls", "rtf", "", "PDF", "MP3", "Txt", "doc", "jpgx", "gz", ".txt"}) {
    auto chunks = ingest_file(file, ext, 100, 10);
    ASSERT_TRUE(chunks) << ext << ": " << chunks.error();
    EXPECT_TRUE(chunks->empty()) << ext;
    // Not even the file's existence is looked at.
    auto missing = ingest_file(dir / "missing", ext, 100, 10);
    ASSERT_TRUE(missing) << ext << ": " << missing.error();
    EXPECT_TRUE(missing->empty()) << ext;
  }
}

TEST(IngestFile, ImagesAreAlwaysRefused) {
  TempDir dir;
  for (const char* ext : {"jpg", "jpeg", "png", "tif", "tiff", "webp"}) {
    const auto present = dir / (std::string("photo.") + ext);
    write_bytes(present, "\x89PNG not really");
    auto r = ingest_file(present, ext, 100, 10);
    ASSERT_FALSE(r) << ext;
    EXPECT_EQ(r.error(), "OCR processing not yet implemented for file: " + present.string());

    const auto absent = dir / (std::string("gone.") + ext);
    r = ingest_file(absent, ext, 100, 10);
    ASSERT_FALSE(r) << ext;
    EXPECT_EQ(r.error(), "Image file not found: " + absent.string());
  }
  const auto odd = dir / "caf\xE9.png";
  write_bytes(odd, "");
  auto r = ingest_file(odd, "png", 100, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "OCR processing not yet implemented for file: " + dir.path().string() +
                           "/caf\uFFFD.png");
}

TEST(IngestFile, EachRouteReachesItsReader) {
  TempDir dir;
  write_bytes(dir / "notes.txt", "plain words");
  write_bytes(dir / "table.csv", "a,b\n1,2\n");
  write_bytes(dir / "dump.sql", "CREATE TABLE t (a);\nINSERT INTO t VALUES (1);\n");
  write_bytes(dir / "book.ods", "PK");
  const std::pair<const char*, const char*> routes[] = {
      {"notes.txt", "text"}, {"table.csv", "spreadsheet"}, {"dump.sql", "sqlite_dump"}};
  for (const auto& [name, type] : routes) {
    const auto p = dir / name;
    auto chunks = ingest_file(p, p.extension().string().substr(1), 100, 10);
    ASSERT_TRUE(chunks) << name << ": " << chunks.error();
    ASSERT_FALSE(chunks->empty()) << name;
    EXPECT_EQ(chunks->front().source_type, type) << name;
  }
  // The spreadsheet reader refuses ODS; its message passes through unchanged.
  auto ods = ingest_file(dir / "book.ods", "ods", 100, 10);
  ASSERT_FALSE(ods);
  EXPECT_FALSE(ods.error().empty());
}

TEST(IngestFile, PathsThatAreNotUtf8BecomeReplacementCharacters) {
  TempDir dir;
  const auto odd = dir / "caf\xE9 \xFF.pdf";
  std::filesystem::copy_file(ingest_data("pdf/gap_pages.pdf"), odd);
  auto chunks = ingest_file(odd, "pdf", 1000, 10);
  ASSERT_TRUE(chunks) << chunks.error();
  ASSERT_EQ(chunks->size(), 1u);
  EXPECT_EQ(chunks->front().file_path, dir.path().string() + "/caf\uFFFD \uFFFD.pdf");
}

TEST(IngestFile, SourceTypesAreTheSevenIngestionWrites) {
  const std::set<std::string_view> all(source_type::kAll.begin(), source_type::kAll.end());
  EXPECT_EQ(all, (std::set<std::string_view>{"text", "pdf", "spreadsheet", "sqlite_dump", "sqlite",
                                             "audio", "video"}));
}

}  // namespace
}  // namespace vell
