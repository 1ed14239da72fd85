/*
 * Checks how a SQL dump becomes text chunks. sql_dump_text goes through the dump line by line,
 * turning CREATE TABLE lines into headings and INSERT lines into their values, and drops the rest.
 * ingest_sql_dump reads the file, applies that filter and cuts the result into overlapping
 * windows. The filter is tested on strings first, then the whole path on fixture files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/ingestor/sqlite_dump.h"
#include "tests/support/reader_chunks.h"

namespace vell {
namespace {

const std::filesystem::path kData = std::filesystem::path(VELL_TEST_DATA) / "ingest";

// The values run from the first "(" after VALUES to the last ")" on the same line, so
// "(1,'a'),(2,'b');" gives "1,'a'),(2,'b'" and a statement split over lines gives nothing. NULL is
// replaced as plain text in upper case, even inside a string, and \' becomes ' while '' stays. A
// table name ends at white space or "(" and loses its quotes; an empty name gives no heading.
TEST(SqlDumpText, LineFilter) {
  struct Case {
    std::string sql, want;
  } cases[] = {
      {"CREATE TABLE users (id INTEGER, name TEXT);\nINSERT INTO users VALUES (1,'Ann');\n",
       "## Table: users\n1,'Ann'"},
      {"CREATE TABLE users(id INTEGER)", "## Table: users"},
      {"CREATE TABLE `users` (x)\nCREATE TABLE \"quoted\" (x)",
       "## Table: users\n## Table: quoted"},
      {"CREATE TABLE \"odd name\" (x)", "## Table: odd"},
      {"CREATE TABLE ``` (x)\nCREATE TABLE\nCREATE TABLE (x)", ""},
      {"CREATE TABLE t\xE3\x80\x80(x)", "## Table: t"},
      {"create table t (x)\ninsert into t values (2)", "## Table: t\n2"},
      {"INSERT INTO t (a, b) VALUES (1, 2)", "1, 2"},
      {"INSERT INTO t VALUES (1,'a'),(2,'b');", "1,'a'),(2,'b'"},
      {"INSERT INTO t VALUES (1, null, NULL, 'NULLABLE')", "1, null, [NULL], '[NULL]ABLE'"},
      {"INSERT INTO t VALUES ('O\\'Brien', 'it''s')", "'O'Brien', 'it''s'"},
      {"INSERT INTO t VALUES ('a\\'b', 'NULL\\'')", "'a'b', '[NULL]''"},
      {"INSERT INTO t VALUES (1) -- note (x)", "1) -- note (x"},
      {"INSERT INTO t Values(7)", "7"},
      {"INSERT INTO t VALUES (1,\n  2);\n", ""},
      {"INSERT INTO t VALUES\n(1);", ""},
      {"INSERT INTO t VALUES )(", ""},
      {"INSERT INTO t SELECT 1", ""},
      {"INSERT OR REPLACE INTO t VALUES (1)\nCREATE TEMP TABLE x (a)\nCREATE INDEX i ON t(a)", ""},
      {"-- INSERT INTO t VALUES (1)\n/* CREATE TABLE c (x) */\n/*!40101 SET x */;", ""},
      {"  \t INSERT INTO t VALUES (1)  \xE3\x80\x80\r\n", "1"},
      // Upper-casing for the keyword test is full Unicode: dotless i becomes I.
      {"\xC4\xB1nsert \xC4\xB1nto t values (5)", "5"},
      {"INSERT INTO stra\xC3\x9F"
       "e VALUES (1)",
       "1"},
      // The CREATE TABLE IF NOT EXISTS clause is stepped over.
      {"CREATE TABLE IF NOT EXISTS t (a)\ncreate table if not exists \"q\"(a)",
       "## Table: t\n## Table: q"},
      {"CREATE TABLE IF NOT EXISTS`b`(a)", "## Table: b"},
      {"CREATE TABLE IF (a)\nCREATE TABLE IF NOT EXISTS", "## Table: IF\n## Table: IF"},
      {"\xEF\xBB\xBF"
       "CREATE TABLE first (a);\nCREATE TABLE second (b);",
       "## Table: second"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sql_dump_text(c.sql), c.want) << c.sql;
}

TEST(IngestSqlDump, DumpFiles) {
  struct Case {
    const char* file;
    const char* want;
  } cases[] = {
      {"mysql.sql",
       "## Table: users\n1,'O'Brien'),(2,[NULL]),(3,'[NULL]ABLE'\n## Table: orders\n10"},
      {"sqlite.sql", "## Table: t\n1,'it''s'\n2,null\n## Table: odd"},
      {"bom.sql", "## Table: second"},
  };
  for (const auto& c : cases) {
    const auto path = kData / c.file;
    auto r = ingest_sql_dump(path, 10000, 10);
    ASSERT_TRUE(r.ok()) << c.file << ": " << r.error();
    EXPECT_EQ(testing::checked_contents(*r, "sqlite_dump", path.string(),
                                        testing::PlaceholderId::Position),
              std::vector<std::string>{c.want})
        << c.file;
  }
  // A dump without usable lines is a success with no chunks.
  auto none = ingest_sql_dump(kData / "no_tables.sql", 100, 10);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // Windows of 20 characters step by 15 and ignore line and token borders, so [NULL] may be split.
  // The text has 75 characters, and the window starting at 60 is the last.
  auto cut = ingest_sql_dump(kData / "mysql.sql", 20, 5);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(testing::checked_contents(*cut, "sqlite_dump", (kData / "mysql.sql").string(),
                                      testing::PlaceholderId::Position),
            (std::vector<std::string>{"## Table: users\n1,'O", "\n1,'O'Brien'),(2,[NU",
                                      "2,[NULL]),(3,'[NULL]",
                                      "NULL]ABLE'\n## Table:", "able: orders\n10"}));
}

TEST(IngestSqlDump, Failures) {
  const auto missing = kData / "missing.sql";
  auto r = ingest_sql_dump(missing, 100, 10);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "SQL dump file not found: " + missing.string());

  // SQL dumps must be valid UTF-8; there is no fallback to Shift_JIS as for CSV files.
  for (const char* file : {"shift_jis.sql", "garbage.sql"}) {
    auto bad = ingest_sql_dump(kData / file, 100, 10);
    ASSERT_FALSE(bad.ok()) << file;
    EXPECT_EQ(bad.error(), "Failed to read SQL dump file: stream did not contain valid UTF-8");
  }
  // A directory exists, so it passes the not-found check and fails on reading.
  auto dir = ingest_sql_dump(kData, 100, 10);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error(), "Failed to read SQL dump file: Is a directory");
}

}  // namespace
}  // namespace vell
