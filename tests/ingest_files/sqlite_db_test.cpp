/*
 * Checks how SQLite files are rendered to text and that reading leaves them untouched. Most tests
 * build a database through Db, a small wrapper around a connection, then pass its path to
 * extract_sqlite_db_text and compare the full text or error; some go on through ingest_file to see
 * the chunks. When the Db closes matters: most tests close it before reading, while the log and
 * journal tests keep it open to hold the files in an unfinished state.
 */
#include "core/ingestor/sqlite_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "core/ingestor/ingestor.h"
#include "tests/ingest_files/files.h"
#include "tests/support/reader_chunks.h"

namespace vell {
namespace {

using testing::checked_contents;
using testing::ingest_data;
using testing::PlaceholderId;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// A test-side connection that builds databases.
class Db {
 public:
  explicit Db(const std::filesystem::path& p) { sqlite3_open(p.c_str(), &db_); }
  // Closing the last connection to a WAL database normally folds the log into the main file and
  // deletes it, so the lifetime of a Db decides what is on disk.
  ~Db() { sqlite3_close(db_); }
  // Runs a script of several statements. On failure ASSERT_ returns from exec alone; the calling
  // test is marked as failed but goes on.
  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
  }
  sqlite3* get() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

TEST(SqliteDbText, RendersEveryTableInByteOrderOfNames) {
  auto text = extract_sqlite_db_text(ingest_data("db/library.sqlite"));
  ASSERT_TRUE(text) << text.error();
  // Byte order puts upper case first, so Zeta (5A) precedes alpha (61). A table without rows still
  // gets its heading and columns, SQLite's own sqlite_sequence is listed too, and line breaks and
  // quotes inside values are kept as they are.
  EXPECT_EQ(
      *text,
      "## Table: Zeta\nColumns: v\nNULL\n日本語\n\n"
      "## Table: alpha\nColumns: k | t\n1 | first\n2 | second\n\n"
      "## Table: empty_table\nColumns: a | b\n\n"
      "## Table: odd \"quoted\" name\nColumns: col one | x\"y\nline1\nline2 | 3\n\n"
      "## Table: sqlite_sequence\nColumns: name | seq\nalpha | 2\n\n"
      "## Table: users\nColumns: id | name | score\n1 | Ann | NULL\n-7 | Bob | \"B\" | NULL\n\n");
}

TEST(SqliteDbText, ValuesRenderByStorageClass) {
  TempDir dir;
  const auto p = dir / "values.db";
  {
    Db db(p);
    // Columns without a declared type convert nothing, so 1.0 stays a real and x'41' a blob.
    // Integers keep their full 64-bit range; reals, blobs and text that is not valid UTF-8 come
    // out as NULL, just like a real NULL.
    db.exec(
        "CREATE TABLE t (a, b, c, d, e, f);"
        "INSERT INTO t VALUES (-9223372036854775808, 9223372036854775807, 1.0, x'41', "
        "NULL, CAST(x'ff41' AS TEXT));");
  }
  auto text = extract_sqlite_db_text(p);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "## Table: t\nColumns: a | b | c | d | e | f\n"
            "-9223372036854775808 | 9223372036854775807 | NULL | NULL | NULL | NULL\n\n");
}

TEST(SqliteDbText, RoutedFileBecomesTrimmedSqliteChunks) {
  TempDir dir;
  const auto p = dir / "scores.db";
  {
    Db db(p);
    db.exec(
        "CREATE TABLE users (id INTEGER, name TEXT, score REAL);"
        "INSERT INTO users VALUES (1, 'Ann', 2.5);");
  }
  auto chunks = ingest_file(p, "db", 1000, 100);
  ASSERT_TRUE(chunks) << chunks.error();
  EXPECT_EQ(
      checked_contents(*chunks, "sqlite", p.string(), PlaceholderId::Position),
      std::vector<std::string>{"## Table: users\nColumns: id | name | score\n1 | Ann | NULL"});

  // The trimmed text has 57 characters, so windows start at 0, 15, 30 and 45 and the last holds
  // 12. Trimming applies to the whole text, not to each chunk: the second one keeps its leading
  // line break.
  auto small = ingest_file(p, "sqlite3", 20, 5);
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(checked_contents(*small, "sqlite", p.string(), PlaceholderId::Position),
            (std::vector<std::string>{"## Table: users\nColu", "\nColumns: id | name ",
                                      "name | score\n1 | Ann", "| Ann | NULL"}));
}

TEST(SqliteDbText, EmptyDatabasesGiveNoChunks) {
  TempDir dir;
  write_bytes(dir / "zero.db", "");
  {
    Db db(dir / "tables_gone.sqlite");
    db.exec("CREATE TABLE t (a); DROP TABLE t;");
  }
  for (const char* name : {"zero.db", "tables_gone.sqlite"}) {
    auto text = extract_sqlite_db_text(dir / name);
    ASSERT_TRUE(text) << name << ": " << text.error();
    EXPECT_EQ(*text, "");
    auto chunks = ingest_file(dir / name, "db", 100, 10);
    ASSERT_TRUE(chunks) << chunks.error();
    EXPECT_TRUE(chunks->empty());
  }
}

TEST(SqliteDbText, FailuresCarryTheirStepMessage) {
  TempDir dir;
  const auto missing = dir / "missing.db";
  auto r = extract_sqlite_db_text(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "SQLite database file not found: " + missing.string());
  EXPECT_FALSE(std::filesystem::exists(missing));  // never created

  // SQLite reads the file header when the first statement needs it, not on opening, so plain text
  // is reported by the table query.
  write_bytes(dir / "notes.db", "this is plain text, not a database file at all........");
  r = extract_sqlite_db_text(dir / "notes.db");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to query tables: file is not a database");

  const std::string bad_name = std::string("bad\xff") + ".db";
  {
    Db db(dir / bad_name);
    db.exec("CREATE TABLE t (a);");
  }
  r = extract_sqlite_db_text(dir / bad_name);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to open SQLite database: ")) << r.error();
}

TEST(SqliteDbText, UnknownVirtualTableModuleFailsTheFile) {
  TempDir dir;
  const auto p = dir / "vtab.db";
  {
    Db db(p);
    // This table is readable, yet the broken one beside it must fail the whole file rather than
    // give partial text.
    db.exec("CREATE TABLE a (x); INSERT INTO a VALUES (1);");
    // Defensive mode would block direct writes to sqlite_master even with writable_schema on, so
    // it is switched off before the script runs.
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 0, nullptr);
    db.exec(
        "PRAGMA writable_schema=ON;"
        "INSERT INTO sqlite_master VALUES ('table', 'v', 'v', 0, "
        "'CREATE VIRTUAL TABLE v USING nosuchmodule(x)');");
  }
  auto r = extract_sqlite_db_text(p);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("no such module: nosuchmodule"), std::string::npos) << r.error();
  EXPECT_TRUE(r.error().starts_with("Failed to get table schema: ") ||
              r.error().starts_with("Failed to query table: "))
      << r.error();
}

// Names that look like URI syntax must still name the file itself.
TEST(SqliteDbText, PathIsNeverReadAsUri) {
  TempDir dir;
  // Read as a URI, the question mark would start a query, the hash a fragment, and %20 would
  // become a space, so another file would be named. The marker row proves that the right one was
  // opened.
  for (const char* name : {"a?mode=memory.db", "b#frag%20x.db", "file:c.db"}) {
    {
      Db db(dir / name);
      db.exec("CREATE TABLE marker (v); INSERT INTO marker VALUES ('here');");
    }
    auto text = extract_sqlite_db_text(dir / name);
    ASSERT_TRUE(text) << name << ": " << text.error();
    EXPECT_EQ(*text, "## Table: marker\nColumns: v\nhere\n\n") << name;
  }
}

// Indexing reads only: a database left with an uncheckpointed write-ahead log keeps its
// main file byte for byte, and the log is not folded into it.
TEST(SqliteDbText, NeverWritesTheIndexedFile) {
  TempDir dir;
  const auto live = dir / "live.db";
  // The writer stays open to the end of the test, and automatic checkpoints are off, so the table
  // and its row stay in the log.
  Db writer(live);
  writer.exec(
      "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
      "CREATE TABLE t (v); INSERT INTO t VALUES ('in the log');");
  // A copy of the files as a crashed writer leaves them.
  const auto copy = dir / "copy.db";
  std::filesystem::copy_file(live, copy);
  // SQLite finds a log by the database name plus -wal, so the copy needs the matching name.
  std::filesystem::copy_file(dir / "live.db-wal", dir / "copy.db-wal");
  const std::string before = read_bytes(copy);
  const std::string wal_before = read_bytes(dir / "copy.db-wal");

  auto text = extract_sqlite_db_text(copy);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "## Table: t\nColumns: v\nin the log\n\n");
  // Comparing inside EXPECT_TRUE keeps a failure from printing the binary content.
  EXPECT_TRUE(read_bytes(copy) == before) << "main file changed";
  EXPECT_TRUE(read_bytes(dir / "copy.db-wal") == wal_before) << "log changed";

  // The same with the writer still open on the live file.
  const std::string live_before = read_bytes(live);
  auto again = extract_sqlite_db_text(live);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *text);
  EXPECT_TRUE(read_bytes(live) == live_before) << "live file changed";
}

// A writer that died mid-transaction leaves a hot journal. Its rollback happens on a
// private copy: the text shows the committed state and the files stay as they were.
TEST(SqliteDbText, HotJournalIsRolledBackOnAPrivateCopy) {
  TempDir dir;
  const auto live = dir / "live.db";
  Db writer(live);
  // With a cache of one page, the large transaction spills changed pages into the main file before
  // any commit, and the journal keeps the old ones. The 500 rows of 300 bytes come to 150,000
  // bytes.
  writer.exec(
      "PRAGMA cache_size=1; CREATE TABLE t (v); INSERT INTO t VALUES ('committed');"
      "BEGIN;");
  for (int i = 0; i < 500; ++i) writer.exec("INSERT INTO t VALUES (zeroblob(300));");
  ASSERT_TRUE(std::filesystem::exists(dir / "live.db-journal"));
  const auto copy = dir / "crashed.db";
  // Both files must be copied while the transaction is open, because the ROLLBACK below removes
  // the journal. Rows left over from it would show up as NULL lines, since blobs render that way.
  std::filesystem::copy_file(live, copy);
  std::filesystem::copy_file(dir / "live.db-journal", dir / "crashed.db-journal");
  writer.exec("ROLLBACK;");
  const std::string before = read_bytes(copy);
  const std::string journal_before = read_bytes(dir / "crashed.db-journal");

  auto text = extract_sqlite_db_text(copy);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "## Table: t\nColumns: v\ncommitted\n\n");
  EXPECT_TRUE(read_bytes(copy) == before) << "main file changed";
  EXPECT_TRUE(read_bytes(dir / "crashed.db-journal") == journal_before) << "journal changed";
}

}  // namespace
}  // namespace vell
