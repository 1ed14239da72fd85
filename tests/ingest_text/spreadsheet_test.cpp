/*
 * Checks the way from a spreadsheet file to numbered text chunks. ingest_spreadsheet picks a
 * reader by the file's extension, the reader turns the records or sheets into one text, and that
 * text is cut into overlapping windows. The CSV reader, the workbook reader and the number
 * formatting are also called directly, so a failure can be traced to its stage. Error texts that
 * the readers word themselves are compared exactly, so rewording one breaks a test here.
 */
#include "core/ingestor/spreadsheet.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/ingestor/csv.h"
#include "core/ingestor/xlsx.h"
#include "tests/support/reader_chunks.h"

namespace vell {
namespace {

const std::filesystem::path kData = std::filesystem::path(VELL_TEST_DATA) / "ingest";

// Reads a file with windows so large that the whole text should fit in one chunk. Any other
// outcome returns a marker such as "<0 chunks>", which makes the caller's comparison fail with a
// readable message instead of calling front() on an empty list. EXPECT is used because ASSERT
// cannot return from a function that yields a string.
std::string one_chunk(const std::filesystem::path& path) {
  auto r = ingest_spreadsheet(path, 100000, 10);
  EXPECT_TRUE(r.ok()) << path << ": " << (r.ok() ? "" : r.error());
  if (!r.ok() || r->size() != 1) return "<" + std::to_string(r.ok() ? r->size() : 0) + " chunks>";
  return testing::checked_contents(*r, "spreadsheet", path.string(),
                                   testing::PlaceholderId::Position)
      .front();
}

// The first record is taken as the header and is not written, so "only,header" gives an empty
// text. Blank lines are skipped, but a line holding just "" is a record with one empty field and
// gives an empty line. Spaces around fields are kept.
TEST(CsvToText, ReaderRules) {
  struct Case {
    std::string csv, want;
  } cases[] = {
      {"name,age\nAlice,30\nBob,25\n", "Alice | 30\nBob | 25\n"},
      {"a,b\r\n1,2\r\n", "1 | 2\n"},
      {"a,b\r1,2\r3,4", "1 | 2\n3 | 4\n"},
      {"a,b\n\n\n1,2\n\r\n", "1 | 2\n"},
      {"a,b\n\"x,y\",\"he said \"\"hi\"\"\"\n", "x,y | he said \"hi\"\n"},
      {"a,b\n\"multi\nline\",z\n", "multi\nline | z\n"},
      {"a,b\n x , y \n", " x  |  y \n"},
      {"a,b\nx\"y\",z\n", "x\"y\" | z\n"},    // quote inside a field: ordinary
      {"a,b\n\"x\"tail,z\n", "xtail | z\n"},  // text after a closing quote joins
      {"a,b\n\"x\"t\"u\",z\n", "xt\"u\" | z\n"},
      {"a,b\n1,\"open", "1 | open\n"},  // open quote ends at the end
      {"a,b\n,\n", " | \n"},
      {"a\n\"\"\n", "\n"},
      {"", ""},
      {"\n\n", ""},
      {"only,header", ""},
  };
  for (const auto& c : cases) {
    auto r = csv_to_text(c.csv);
    ASSERT_TRUE(r.ok()) << ::testing::PrintToString(c.csv) << ": " << r.error();
    EXPECT_EQ(r.value(), c.want) << ::testing::PrintToString(c.csv);
  }
}

TEST(CsvToText, FieldCountErrorsNameTheRecord) {
  struct Case {
    std::string csv, want;
  } cases[] = {
      {"a,b\n1,2\n\n3,4,5\n6,7\n",
       "CSV error: record 2 (line: 4, byte: 9): found record with 3 fields, but the previous "
       "record has 2 fields"},
      {"a,b\n   \n",
       "CSV error: record 1 (line: 2, byte: 4): found record with 1 fields, but "
       "the previous record has 2 fields"},
      {"a,b\r\n\"x\ny\",1\r\n2\r\n",
       "CSV error: record 2 (line: 4, byte: 14): found record with "
       "1 fields, but the previous record has 2 fields"},
      {"\n\na\n1,2\n",
       "CSV error: record 1 (line: 4, byte: 4): found record with 2 fields, but "
       "the previous record has 1 fields"},
  };
  for (const auto& c : cases) {
    auto r = csv_to_text(c.csv);
    ASSERT_FALSE(r.ok()) << ::testing::PrintToString(c.csv);
    EXPECT_EQ(r.error(), c.want);
  }
}

TEST(IngestSpreadsheet, CsvFiles) {
  EXPECT_EQ(one_chunk(kData / "people.csv"), "Alice | 30\nBob | 25");
  EXPECT_EQ(one_chunk(kData / "quoted.csv"),
            "Smith, Ann | said \"hi\"\nBob | line one\nline two\n  Carl  |  x\"y \nDeetail | open "
            "at end");
  EXPECT_EQ(one_chunk(kData / "ja_shift_jis.csv"), "山田 | 東京");
  EXPECT_EQ(one_chunk(kData / "ja_utf16le_bom.csv"), "鈴木 | 大阪");
  EXPECT_EQ(one_chunk(kData / "REPORT.CSV"), "x | 1");

  // A file with nothing but a header is a success with no chunks, not an error.
  auto header_only = ingest_spreadsheet(kData / "header_only.csv", 100, 10);
  ASSERT_TRUE(header_only.ok());
  EXPECT_TRUE(header_only->empty());

  auto extra = ingest_spreadsheet(kData / "extra_field.csv", 100, 10);
  ASSERT_FALSE(extra.ok());
  EXPECT_EQ(extra.error(),
            "Failed to read CSV record: CSV error: record 2 (line: 4, byte: 9): found record with "
            "3 fields, but the previous record has 2 fields");

  // Binary garbage, read as Shift_JIS: the first five lines hold no comma, the
  // sixth (byte 342 of the decoded text) holds one.
  auto garbage = ingest_spreadsheet(kData / "garbage.csv", 100, 10);
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(
      garbage.error(),
      "Failed to read CSV record: CSV error: record 5 (line: 6, byte: 342): found record with "
      "2 fields, but the previous record has 1 fields");
}

TEST(IngestSpreadsheet, ChunksAreNumbered) {
  // The windows start at 0, 6 and 12. The third reaches the end of the text, so none starts at 18.
  // Windows are not trimmed: the first keeps its trailing space.
  auto r = ingest_spreadsheet(kData / "people.csv", 8, 2);
  ASSERT_TRUE(r.ok()) << r.error();
  // 19 characters, windows of 8 stepping by 6.
  EXPECT_EQ(testing::checked_contents(*r, "spreadsheet", (kData / "people.csv").string(),
                                      testing::PlaceholderId::Position),
            (std::vector<std::string>{"Alice | ", "| 30\nBob", "ob | 25"}));
}

// The missing .ods file is reported as unsupported, not as missing, so the extension is judged
// before the disk is touched. A name like ".csv" or "a." has an empty extension, which leaves
// nothing after the colon.
TEST(IngestSpreadsheet, ExtensionDispatchAndErrors) {
  struct Case {
    std::filesystem::path path;
    std::string error;
  } cases[] = {
      {kData / "missing.ods", "ODS format not yet supported"},
      {kData / ".csv", "Unknown spreadsheet format: "},
      {kData / "a.", "Unknown spreadsheet format: "},
      {kData / "people.tsv", "Unknown spreadsheet format: tsv"},
      {kData / "missing.csv", "Failed to read CSV file " + (kData / "missing.csv").string() +
                                  ": No such file or directory"},
      {kData / "missing.xlsx", "Excel file not found: " + (kData / "missing.xlsx").string()},
  };
  for (const auto& c : cases) {
    auto r = ingest_spreadsheet(c.path, 100, 10);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error(), c.error);
  }
  // extract_excel_text repeats the checks itself.
  EXPECT_EQ(extract_excel_text(kData / "people.csv").error(), "Unknown spreadsheet format: csv");
  // It looks for the file before it looks at the extension.
  EXPECT_EQ(extract_excel_text(kData / "x.ODS").error(),
            "Excel file not found: " + (kData / "x.ODS").string());
}

// Rows and columns start at the first used cell, so a sheet whose single value is in C3 gives one
// line without leading separators. Gaps inside the used area stay as empty fields. Date cells come
// out as serial numbers: 45306.5 is noon on 2024-01-15. Hidden, empty and chart sheets still get
// their heading.
TEST(IngestSpreadsheet, Workbook) {
  const std::string want =
      "## Sheet: A\n"
      "name | qty | price\n"
      "apple | 3 | 0.1\n"
      "pear | -2 | 1000000000000000000000\n"
      "\n"
      "## Sheet: B\n"
      "x |  | z\n"
      " |  | \n"
      "after gap |  | \n"
      "\n"
      "## Sheet: Sparse\n"
      "only C3\n"
      "\n"
      "## Sheet: Dates\n"
      "45306 | 45306.5 | 0.5\n"
      "true | false | #DIV/0!\n"
      "\n"
      "## Sheet: Hidden one\n"
      "secret\n"
      "\n"
      "## Sheet: Empty\n"
      "\n"
      "## Sheet: Chart\n"
      "\n"
      "## Sheet: 日本語\n"
      "値";
  EXPECT_EQ(one_chunk(kData / "workbook.xlsx"), want);
  // The direct result has no final line feed either, so the workbook reader drops it itself,
  // unlike csv_to_text.
  auto direct = extract_excel_text(kData / "workbook.xlsx");
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(direct.value(), want);

  EXPECT_EQ(one_chunk(kData / "inline.xlsx"),
            "## Sheet: Inline\ntext | 2024-01-15T12:00:00 | #N/A\ntrue | 45306 | line\rbreak");
  EXPECT_EQ(one_chunk(kData / "empty_sheet.xlsx"), "## Sheet: Only");
}

TEST(IngestSpreadsheet, BrokenWorkbooks) {
  // A sheet that cannot be read keeps its heading; the others are written.
  auto broken = extract_excel_text(kData / "broken_sheet.xlsx");
  ASSERT_TRUE(broken.ok()) << broken.error();
  EXPECT_NE(broken->find("## Sheet: A\nname | qty | price\n"), std::string::npos);
  EXPECT_NE(broken->find("## Sheet: B\n\n## Sheet: Sparse\nonly C3\n"), std::string::npos);

  // Values at opposite corners of the grid would make a rectangle of 17 billion positions:
  // that sheet is treated as unreadable rather than written.
  auto far = extract_excel_text(kData / "far_apart.xlsx");
  ASSERT_TRUE(far.ok()) << far.error();
  EXPECT_EQ(far.value(), "## Sheet: Far\n\n## Sheet: Near\nkept");

  for (const char* file : {"not_a_zip.xlsx", "truncated.xlsx", "broken_workbook.xlsx"}) {
    auto r = ingest_spreadsheet(kData / file, 100, 10);
    ASSERT_FALSE(r.ok()) << file;
    // rfind with position 0 tests for a prefix. The detail after it is not fixed, just required to
    // be non-empty.
    EXPECT_EQ(r.error().rfind("Failed to open Excel file: ", 0), 0u) << r.error();
    EXPECT_GT(r.error().size(), std::string("Failed to open Excel file: ").size());
  }
  // A legacy .xls name is opened as xlsx and fails there.
  std::error_code ec;
  const auto xls = std::filesystem::temp_directory_path() / "vell_readers_legacy.xls";
  std::filesystem::copy_file(kData / "not_a_zip.xlsx", xls,
                             std::filesystem::copy_options::overwrite_existing, ec);
  ASSERT_FALSE(ec);
  auto legacy = ingest_spreadsheet(xls, 100, 10);
  // Removed before the assertions, so that a failing one does not leave the copy behind.
  std::filesystem::remove(xls, ec);
  ASSERT_FALSE(legacy.ok());
  EXPECT_EQ(legacy.error().rfind("Failed to open Excel file: ", 0), 0u);
}

// The digits are the fewest that read back as the same double, with zeros in place of an exponent.
// 0.1 needs one digit and 0.30000000000000004 needs all seventeen, since 0.3 is a different
// double. 1e21 is padded to 22 digits.
TEST(FormatNumber, ShortestRoundTripWithoutExponent) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{3, "3"},
               {0.1, "0.1"},
               {-2.5, "-2.5"},
               {1e21, "1000000000000000000000"},
               {45306.5, "45306.5"},
               {1e-7, "0.0000001"},
               {0.30000000000000004, "0.30000000000000004"},
               {123456789012345680, "123456789012345680"},
               {0, "0"}};
  for (const auto& c : cases) EXPECT_EQ(format_number(c.v), c.want);
}

}  // namespace
}  // namespace vell
