/*
 * Checks how ingest_file picks a reader from the extension passed to it, which is an argument of
 * its own and not read from the path. The tests cover the outcomes a caller must tell apart:
 * success with no chunks for an unknown extension, an error for images and ODS, and chunks marked
 * with the reader's source type. Two of them also pin how a path that is not valid UTF-8 appears
 * in messages and chunks.
 */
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
    // An unknown extension is a success with an empty list, not an error. The match is on the
    // whole word without a dot, so jpgx and .txt find no route.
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
    // The existence check comes before the refusal: a present image gets the OCR message, an
    // absent one is reported as not found.
    EXPECT_EQ(r.error(), "OCR processing not yet implemented for file: " + present.string());

    const auto absent = dir / (std::string("gone.") + ext);
    r = ingest_file(absent, ext, 100, 10);
    ASSERT_FALSE(r) << ext;
    EXPECT_EQ(r.error(), "Image file not found: " + absent.string());
  }
  // The byte E9 would start a three-byte UTF-8 character, but a dot follows, so it is invalid and
  // becomes one U+FFFD in the message.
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
  struct Route {
    std::filesystem::path path;
    const char* ext;
    const char* type;
  } routes[] = {
      {dir / "notes.txt", "txt", "text"},
      {dir / "table.csv", "csv", "spreadsheet"},
      {dir / "dump.sql", "sql", "sqlite_dump"},
      {ingest_data("pdf/gap_pages.pdf"), "pdf", "pdf"},
      {ingest_data("db/library.sqlite"), "sqlite", "sqlite"},
      {ingest_data("audio/v23.mp3"), "mp3", "audio"},
      {ingest_data("video/clip.mp4"), "mp4", "video"},
  };
  // Every source type that ingestion writes is reached by one of these files.
  std::set<std::string> written;
  for (const auto& r : routes) {
    auto chunks = ingest_file(r.path, r.ext, 100, 10);
    ASSERT_TRUE(chunks) << r.path << ": " << chunks.error();
    // Without this check an empty result would skip the loop below and pass unnoticed.
    ASSERT_FALSE(chunks->empty()) << r.path;
    for (const Chunk& c : *chunks) {
      EXPECT_EQ(c.source_type, r.type) << r.path;
      written.insert(c.source_type);
    }
  }
  // Comparing whole sets works both ways: a type added to kAll without a file in routes fails
  // here, and so does a written type that kAll lacks.
  EXPECT_EQ(written, std::set<std::string>(source_type::kAll.begin(), source_type::kAll.end()));
  // The spreadsheet reader refuses ODS; its message passes through unchanged.
  auto ods = ingest_file(dir / "book.ods", "ods", 100, 10);
  ASSERT_FALSE(ods);
  EXPECT_EQ(ods.error(), "ODS format not yet supported");
}

TEST(IngestFile, PathsThatAreNotUtf8BecomeReplacementCharacters) {
  TempDir dir;
  const auto odd = dir / "caf\xE9 \xFF.pdf";
  std::filesystem::copy_file(ingest_data("pdf/gap_pages.pdf"), odd);
  // A window of 1000 holds the whole text, hence the single chunk. The file opens under its raw
  // name, while the chunk carries the cleaned one.
  auto chunks = ingest_file(odd, "pdf", 1000, 10);
  ASSERT_TRUE(chunks) << chunks.error();
  ASSERT_EQ(chunks->size(), 1u);
  EXPECT_EQ(chunks->front().file_path, dir.path().string() + "/caf\uFFFD \uFFFD.pdf");
}

}  // namespace
}  // namespace vell
