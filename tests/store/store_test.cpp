/*
 * Tests Store against real SQLite databases: what it writes, what it loads, and what stays as it
 * was when a call fails. Most tests open a Store on a file in a directory of their own and insert
 * through it. They then look at the result from another side, either a raw connection that reads
 * or alters the same file, or a fresh Store that loads it again. Throughout, the chunks and
 * vectors lists must stay parallel and agree with the rows the store wrote. The last group holds a
 * lock from a second connection to check how long a call waits and what it leaves behind.
 */
#include "core/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/store_sql.h"

namespace vell {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

// A plain connection of "another tool" for setting up and inspecting files.
class Db {
 public:
  // Problems are recorded with ADD_FAILURE because the fatal gtest assertions cannot be used in a
  // constructor.
  explicit Db(const fs::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
    // Lets a raw statement wait up to five seconds for a lock held by a Store instead of failing
    // at once.
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Db() { sqlite3_close(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // sql may hold several statements. They run in order and stop at the first failure, and those
  // before it keep their effect unless a transaction is open. SQLite allocates the error text, so
  // it is released with sqlite3_free.
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err ? err : "?");
      sqlite3_free(err);
    }
  }
  std::int64_t count(const std::string& table) { return integer("SELECT count(*) FROM " + table); }
  // Reads the first column of the first row. A failure, which includes a query without rows, is
  // recorded and gives -1, so a test that goes on does not take it for a count.
  std::int64_t integer(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    std::int64_t v = -1;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
      v = sqlite3_column_int64(s, 0);
    else
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    // Also reached when the prepare failed; s is then null, which sqlite3_finalize accepts.
    sqlite3_finalize(s);
    return v;
  }
  std::vector<std::string> texts(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    std::vector<std::string> out;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(s) == SQLITE_ROW) {
      // Reading as a blob keeps zero bytes inside a value. The pointer is fetched before the
      // length, the order SQLite advises, and it is null for an empty blob or NULL, so both come
      // out as an empty string.
      const auto* p = static_cast<const char*>(sqlite3_column_blob(s, 0));
      out.emplace_back(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
    }
    sqlite3_finalize(s);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

class StoreTest : public testing::Test {
 protected:
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    // Suite, test name and process id together keep tests that run in parallel processes out of
    // each other's files. The directory is removed first in case an earlier process with the same
    // id left one behind.
    dir_ = fs::temp_directory_path() / (std::string("vell_store_") + info->test_suite_name() + "_" +
                                        info->name() + "_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string db() const { return (dir_ / "index.db").string(); }

  // Fills in fixed values so that a test names only the fields it checks. Leaving page out stores
  // NULL.
  static Chunk make_chunk(const std::string& content, std::optional<std::int32_t> page = {}) {
    Chunk c;
    c.id = 999;  // placeholder, replaced by the store
    c.source_type = "text";
    c.file_path = "/docs/a.txt";
    c.page = page;
    c.chunk_index = 3;
    c.content = content;
    c.ingested_at = "1700000000";
    return c;
  }

  // Uses EXPECT because ASSERT returns without a value and so works only in functions that return
  // void. The Store is moved out of the result to the caller.
  static Store open_ok(const std::string& path) {
    auto s = Store::open(path, VellConfig{});
    EXPECT_TRUE(s.ok()) << s.error();
    return std::move(s).value();
  }

  // A failed ASSERT returns from this helper only; the calling test records the failure and goes
  // on with its next line.
  static void insert_ok(Store& store, const std::string& content, std::vector<float> v = {1, 2}) {
    auto st = store.insert_chunk(make_chunk(content), std::move(v));
    ASSERT_TRUE(st.ok()) << st.error();
  }

  static std::vector<std::int64_t> ids(const Store& s) {
    std::vector<std::int64_t> out;
    for (const Chunk& c : s.chunks) out.push_back(c.id);
    return out;
  }
  static std::vector<std::string> contents(const Store& s) {
    std::vector<std::string> out;
    for (const Chunk& c : s.chunks) out.push_back(c.content);
    return out;
  }

  // Another tool's tables: same names, no constraints, any value type.
  void make_loose_tables() {
    // Columns without a declared type keep each value as it was inserted. An INTEGER column would
    // turn '3' and 3.0 into the integer 3, and the conversion tests would have nothing to refuse.
    // The store's CREATE TABLE IF NOT EXISTS leaves these tables in place.
    Db raw(db());
    raw.exec(
        "CREATE TABLE chunks (id, source_type, file_path, page, chunk_index, content, "
        "ingested_at);"
        "CREATE TABLE embeddings (chunk_id, vector);");
  }

  fs::path dir_;
};

// Joins the parts with newlines, each behind its number of spaces: {13, ");"} adds a newline, 13
// spaces and ");". Written as numbers, the indentation of the expected text cannot change when
// this source is reformatted. The first part has to be non-empty, as the newline depends on out
// having content.
std::string lines(std::initializer_list<std::pair<int, const char*>> parts) {
  std::string out;
  for (const auto& [spaces, text] : parts) {
    if (!out.empty()) out += '\n';
    out += std::string(static_cast<std::size_t>(spaces), ' ') + text;
  }
  return out;
}

TEST(StoreSql, TextsAreByteExact) {
  // White space counts too: a change of indentation in the SQL constants fails here even though
  // SQLite would run the text just the same.
  EXPECT_EQ(store_sql::kSchema,
            lines({{0, "PRAGMA journal_mode=WAL;"},
                   {13, "PRAGMA foreign_keys=ON;"},
                   {13, "CREATE TABLE IF NOT EXISTS chunks ("},
                   {17, "id          INTEGER PRIMARY KEY,"},
                   {17, "source_type TEXT NOT NULL,"},
                   {17, "file_path   TEXT NOT NULL,"},
                   {17, "page        INTEGER,"},
                   {17, "chunk_index INTEGER NOT NULL,"},
                   {17, "content     TEXT NOT NULL,"},
                   {17, "ingested_at TEXT NOT NULL"},
                   {13, ");"},
                   {13, "CREATE TABLE IF NOT EXISTS embeddings ("},
                   {17, "chunk_id INTEGER PRIMARY KEY REFERENCES chunks(id) ON DELETE CASCADE,"},
                   {17, "vector   BLOB NOT NULL"},
                   {13, ");"}}));
  // The inner join drops chunks that have no vector, and the sort hands rows over by ascending id.
  // Later tests rely on both.
  EXPECT_EQ(store_sql::kLoad, lines({{0, "SELECT c.id, c.source_type, c.file_path, c.page,"},
                                     {24, "c.chunk_index, c.content, c.ingested_at, e.vector"},
                                     {17, "FROM chunks c JOIN embeddings e ON c.id = e.chunk_id"},
                                     {17, "ORDER BY c.id"}}));
  EXPECT_EQ(store_sql::kInsertChunk,
            lines({{0, "INSERT OR REPLACE INTO chunks"},
                   {13, "(id, source_type, file_path, page, chunk_index, content, ingested_at)"},
                   {13, "VALUES (?1,?2,?3,?4,?5,?6,?7)"}}));
  EXPECT_EQ(store_sql::kInsertVector,
            "INSERT OR REPLACE INTO embeddings (chunk_id, vector) VALUES (?1, ?2)");
  EXPECT_EQ(store_sql::kClear, "PRAGMA foreign_keys=ON; DELETE FROM chunks;");

  EXPECT_EQ(store_sql::kSchema.size(), 632u);
  EXPECT_EQ(store_sql::kLoad.size(), 223u);
  EXPECT_EQ(store_sql::kInsertChunk.size(), 155u);
  EXPECT_EQ(store_sql::kInsertVector.size(), 68u);
  EXPECT_EQ(store_sql::kClear.size(), 43u);
}

// Records the text of every statement that any new connection runs.
std::vector<std::string>* g_traced = nullptr;
// For SQLITE_TRACE_STMT, p is the prepared statement. sqlite3_sql returns its text with the ?1
// placeholders still in place, so it can be compared with the constants whatever values were
// bound.
int trace_cb(unsigned, void*, void* p, void*) {
  if (g_traced) g_traced->push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(p)));
  return 0;
}
// Has the signature of an extension entry point. Once registered, SQLite calls it for each
// connection being opened, which puts the trace in place before the store runs its first
// statement.
int attach_trace(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, trace_cb, nullptr);
  return SQLITE_OK;
}

TEST_F(StoreTest, IssuesTheFixedStatements) {
  std::vector<std::string> traced;
  g_traced = &traced;
  using Entry = void (*)();
  // SQLite takes the entry point as a function without parameters but calls it with the three that
  // attach_trace declares, so the cast is required.
  ASSERT_EQ(sqlite3_auto_extension(reinterpret_cast<Entry>(attach_trace)), SQLITE_OK);
  {
    // The block closes the store while traced is still in use, so no callback can come after the
    // pointer is reset.
    Store store = open_ok(db());
    insert_ok(store, "x");
    ASSERT_TRUE(store.clear().ok());
  }
  // The registration holds for the whole process. Without this, connections opened by later tests
  // would be traced as well, and g_traced would point to a vector that is gone.
  sqlite3_cancel_auto_extension(reinterpret_cast<Entry>(attach_trace));
  g_traced = nullptr;

  auto has = [&](std::string_view sql) {
    return std::find(traced.begin(), traced.end(), sql) != traced.end();
  };
  EXPECT_TRUE(has(store_sql::kLoad));
  EXPECT_TRUE(has(store_sql::kInsertChunk));
  EXPECT_TRUE(has(store_sql::kInsertVector));
  // A text with several statements is compiled one statement at a time. The trace therefore shows
  // the first line of kSchema and the delete of kClear as entries of their own, not the whole
  // constants.
  EXPECT_TRUE(has("PRAGMA journal_mode=WAL;"));
  EXPECT_TRUE(has("PRAGMA synchronous=NORMAL"));
  EXPECT_TRUE(has("DELETE FROM chunks;"));
}

TEST_F(StoreTest, CreatesMissingDirectoriesAndAnEmptyDatabase) {
  const fs::path path = dir_ / "a" / "b" / "c" / "index.db";
  {
    Store store = open_ok(path.string());
    EXPECT_TRUE(store.chunks.empty());
    EXPECT_TRUE(store.vectors.empty());
    // Has to be checked while the store is open, because SQLite normally removes the -wal file
    // when the last connection closes.
    EXPECT_TRUE(fs::exists(dir_ / "a" / "b" / "c" / "index.db-wal"));
  }
  ASSERT_TRUE(fs::is_regular_file(path));
  Db raw(path);
  // WAL mode is recorded in the database file, so a new connection that never asked for it reports
  // it too.
  EXPECT_EQ(raw.texts("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // Both keys are INTEGER PRIMARY KEY, which is the rowid itself, so SQLite adds no automatic
  // index and the two tables are the only entries.
  EXPECT_EQ(raw.texts("SELECT type || ' ' || name FROM sqlite_master ORDER BY name"),
            (std::vector<std::string>{"table chunks", "table embeddings"}));
  EXPECT_EQ(raw.texts("SELECT name FROM pragma_table_info('chunks') ORDER BY cid"),
            (std::vector<std::string>{"id", "source_type", "file_path", "page", "chunk_index",
                                      "content", "ingested_at"}));
}

TEST_F(StoreTest, BareFileNameGoesToTheCurrentDirectory) {
  const fs::path old = fs::current_path();
  // A bare name has an empty parent path, so there is no directory for the store to create. The
  // working directory belongs to the whole process and is put back before TearDown removes dir_.
  fs::current_path(dir_);
  {
    Store store = open_ok("bare.db");
    insert_ok(store, "x");
  }
  fs::current_path(old);
  EXPECT_TRUE(fs::is_regular_file(dir_ / "bare.db"));
  EXPECT_EQ(Db(dir_ / "bare.db").count("chunks"), 1);
}

TEST_F(StoreTest, MemoryDatabasesArePrivate) {
  const fs::path old = fs::current_path();
  // Makes dir_ the working directory so that a file created under the name ":memory:" would turn
  // up there and fail the emptiness check at the end.
  fs::current_path(dir_);
  {
    Store first = open_ok(":memory:");
    insert_ok(first, "only here");
    Store second = open_ok(":memory:");
    EXPECT_TRUE(second.chunks.empty());
    EXPECT_EQ(first.chunks.size(), 1u);
  }
  fs::current_path(old);
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(StoreTest, RoundTripKeepsEveryFieldAndEveryBit) {
  // A NaN with extra bits set. Together with -0.0, the smallest denormal and infinity, it shows up
  // a store that passes vectors through text or arithmetic instead of copying bytes.
  const float nan_payload = std::bit_cast<float>(0x7FC12345u);
  const std::vector<float> v0 = {1.0f,
                                 -0.0f,
                                 std::numeric_limits<float>::denorm_min(),
                                 std::numeric_limits<float>::infinity(),
                                 nan_payload,
                                 -3.4028235e38f};
  Chunk c0 = make_chunk("  héllo\r\n\twörld 日本語 \xF0\x9F\x98\x80  ", 7);
  // Joins both integer limits with an empty content, which must come back as an empty string
  // although SQLite hands out empty values and NULL in similar ways.
  Chunk c1 = make_chunk("", std::numeric_limits<std::int32_t>::min());
  c1.source_type = "pdf";
  c1.chunk_index = std::numeric_limits<std::int64_t>::max();
  Chunk c2 = make_chunk("third");
  {
    Store store = open_ok(db());
    ASSERT_TRUE(store.insert_chunk(c0, v0).ok());
    ASSERT_TRUE(store.insert_chunk(c1, {}).ok());
    ASSERT_TRUE(store.insert_chunk(c2, {0.5f}).ok());
    EXPECT_EQ(ids(store), (std::vector<std::int64_t>{0, 1, 2}));
    ASSERT_EQ(store.vectors.size(), 3u);
  }
  // The vector column is little-endian floats with no header.
  Db raw(db());
  // 0.5f has the bits 0x3F000000, so its lowest byte comes first and 3F last. The length 4 is
  // passed because the string would otherwise end at the first zero byte.
  EXPECT_EQ(raw.texts("SELECT vector FROM embeddings WHERE chunk_id = 2"),
            std::vector<std::string>{std::string("\x00\x00\x00\x3F", 4)});
  // Six floats of four bytes each.
  EXPECT_EQ(raw.integer("SELECT length(vector) FROM embeddings WHERE chunk_id = 0"), 24);

  for (int round = 0; round < 2; ++round) {  // opening twice changes nothing
    Store store = open_ok(db());
    ASSERT_EQ(store.chunks.size(), 3u);
    ASSERT_EQ(store.vectors.size(), 3u);
    const Chunk* want[] = {&c0, &c1, &c2};
    for (std::size_t i = 0; i < 3; ++i) {
      const Chunk& got = store.chunks[i];
      EXPECT_EQ(got.id, static_cast<std::int64_t>(i));
      EXPECT_EQ(got.source_type, want[i]->source_type);
      EXPECT_EQ(got.file_path, want[i]->file_path);
      EXPECT_EQ(got.page, want[i]->page);
      EXPECT_EQ(got.chunk_index, want[i]->chunk_index);
      EXPECT_EQ(got.content, want[i]->content);
      EXPECT_EQ(got.ingested_at, want[i]->ingested_at);
    }
    // Floats are compared by their bits, since NaN is not equal to itself and -0.0 equals 0.0;
    // comparing values would fail on the one and miss the other.
    auto bits = [](std::span<const float> v) {
      std::vector<std::uint32_t> out;
      for (float f : v) out.push_back(std::bit_cast<std::uint32_t>(f));
      return out;
    };
    EXPECT_EQ(bits(store.vectors[0]), bits(v0));
    EXPECT_TRUE(store.vectors[1].empty());
    EXPECT_EQ(bits(store.vectors[2]), bits(std::vector<float>{0.5f}));
  }
  // Still just the two tables: opening the file again added nothing to the schema.
  EXPECT_EQ(raw.count("sqlite_master"), 2);
}

// Does the same as the lambda in the test above, for the tests that follow.
std::vector<std::uint32_t> bits(std::span<const float> v) {
  std::vector<std::uint32_t> out;
  for (float f : v) out.push_back(std::bit_cast<std::uint32_t>(f));
  return out;
}

// Many rows through insert_chunk and back through a fresh open: every field
// and every bit, whether the rows fit the lists sized from the first row or
// outgrow them.
TEST_F(StoreTest, ReopenedStoreEqualsWhatWasInserted) {
  struct Case {
    const char* name;
    std::size_t first_dim;
    std::size_t dim;
  };
  // Judged by its first vector, the second case would need 1200 floats in all but holds 1 + 1199 *
  // 384 = 460417. The third would need 1200000 but holds 1000 + 1199 * 3 = 4597. An empty first
  // vector gives no hint at all.
  const Case cases[] = {{"uniform", 384, 384},
                        {"first vector shorter", 1, 384},
                        {"first vector longer", 1000, 3},
                        {"first vector empty", 0, 16}};
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stores of the previous round are closed by now and their -wal file is gone with them, so
    // removing the main file is enough to start afresh.
    fs::remove(db());
    std::vector<Chunk> want;
    std::vector<std::vector<float>> want_vectors;
    for (std::size_t i = 0; i < 1200; ++i) {
      // The text is up to 2999 letters plus a two-byte character, so rows differ widely in size.
      // Every third row has no page, and the cast of a full 32-bit number gives negative pages as
      // well.
      Chunk chunk = make_chunk(
          std::string(rng() % 3000, 'a' + static_cast<char>(i % 26)) + "é",
          i % 3 ? std::optional<std::int32_t>(static_cast<std::int32_t>(rng())) : std::nullopt);
      chunk.file_path = "/home/someone/a rather long folder name/file " + std::to_string(i / 7);
      chunk.chunk_index = static_cast<std::int64_t>(i % 7);
      std::vector<float> v(i == 0 ? c.first_dim : c.dim);
      for (float& f : v) f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));  // NaNs too
      want.push_back(chunk);
      want_vectors.push_back(v);
    }
    {
      // The writer goes out of scope before the file is opened again, so the comparison sees only
      // what reached the database.
      Store writer = open_ok(db());
      for (std::size_t i = 0; i < want.size(); ++i)
        ASSERT_TRUE(writer.insert_chunk(want[i], want_vectors[i]).ok());
    }
    const Store store = open_ok(db());
    ASSERT_EQ(store.chunks.size(), want.size());
    ASSERT_EQ(store.vectors.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      const Chunk& got = store.chunks[i];
      // Leaves out id: the inserted chunks carry the placeholder 999 while the store numbers its
      // rows from 0. std::tie compares references, so the long contents are not copied.
      auto fields = [](const Chunk& c) {
        return std::tie(c.source_type, c.file_path, c.page, c.chunk_index, c.content,
                        c.ingested_at);
      };
      ASSERT_EQ(got.id, static_cast<std::int64_t>(i));
      ASSERT_TRUE(fields(got) == fields(want[i])) << "chunk " << i;
      ASSERT_EQ(bits(store.vectors[i]), bits(want_vectors[i])) << "vector " << i;
    }
  }
}

// Ids far apart (another tool's rows) say nothing about the number of rows;
// the load neither trusts them nor fails.
TEST_F(StoreTest, IdsFarApartLoad) {
  { Store store = open_ok(db()); }
  {
    Db raw(db());
    // The ids are the smallest int64 and one below the largest, so their difference does not fit
    // in an int64. The blobs are 1.0f and 2.0f with the lowest byte first.
    raw.exec(
        "INSERT INTO chunks VALUES (-9223372036854775808,'t','f',NULL,0,'low','1');"
        "INSERT INTO embeddings VALUES (-9223372036854775808, x'0000803f');"
        "INSERT INTO chunks VALUES (9223372036854775806,'t','f',NULL,0,'high','1');"
        "INSERT INTO embeddings VALUES (9223372036854775806, x'00000040');");
  }
  Store store = open_ok(db());
  EXPECT_EQ(contents(store), (std::vector<std::string>{"low", "high"}));
  ASSERT_EQ(store.vectors.size(), 2u);
  EXPECT_EQ(store.vectors[0][0], 1.0f);
  EXPECT_EQ(store.vectors[1][0], 2.0f);
}

// Commits are not flushed to the disk one by one, yet every insert that
// returned is in the file after the process dies without closing the store.
TEST_F(StoreTest, CommittedInsertsSurviveACrash) {
  constexpr int kRows = 300;
  // The child opens its own store after the fork, because an SQLite connection must not be carried
  // across one.
  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    auto store = Store::open(db(), VellConfig{});
    // _exit skips the exit handlers and gtest state copied from the parent. The parent does not
    // see assertions made in the child, so the codes 2 and 3 tell a failed open from a failed
    // insert.
    if (!store) _exit(2);
    for (int i = 0; i < kRows; ++i)
      if (!store->insert_chunk(make_chunk("row " + std::to_string(i)), {float(i), -0.0f})) _exit(3);
    // SIGKILL cannot be caught, so no destructor runs and the connection is never closed. What the
    // process has written stays in the system's cache, so this covers a crash of the program, not
    // a power cut.
    raise(SIGKILL);
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Death by this signal proves that the child got through all its inserts; a failed step would
  // have ended in a normal exit.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
  EXPECT_TRUE(fs::exists(db() + "-wal"));  // left behind, not checkpointed on a close
  // The rows are still in the -wal file, and SQLite recovers them from there when the database is
  // opened.
  Store store = open_ok(db());
  ASSERT_EQ(store.chunks.size(), static_cast<std::size_t>(kRows));
  for (int i = 0; i < kRows; ++i) {
    const auto at = static_cast<std::size_t>(i);
    EXPECT_EQ(store.chunks[at].id, i);
    EXPECT_EQ(store.chunks[at].content, "row " + std::to_string(i));
    EXPECT_EQ(bits(store.vectors[at]), bits(std::vector<float>{float(i), -0.0f}));
  }
  insert_ok(store, "after");  // the file takes further inserts
  EXPECT_EQ(store.chunks.back().id, kRows);
}

TEST_F(StoreTest, VectorBlobLengthsThatAreNotMultiplesOfFour) {
  { Store store = open_ok(db()); }
  Db raw(db());
  // Only whole floats count: 10 bytes give 10 / 4 = 2 floats with the last two bytes dropped, and
  // 3 bytes give none. A short or empty blob still yields a chunk, with an empty vector beside it.
  raw.exec(
      "INSERT INTO chunks VALUES (0,'text','f',NULL,0,'ten','1');"
      "INSERT INTO embeddings VALUES (0, x'0000803F000000400102');"
      "INSERT INTO chunks VALUES (1,'text','f',NULL,1,'three','1');"
      "INSERT INTO embeddings VALUES (1, x'010203');"
      "INSERT INTO chunks VALUES (2,'text','f',NULL,2,'none','1');"
      "INSERT INTO embeddings VALUES (2, x'');");
  Store store = open_ok(db());
  ASSERT_EQ(store.vectors.size(), 3u);
  EXPECT_THAT(std::vector<float>(store.vectors[0].begin(), store.vectors[0].end()),
              testing::ElementsAre(1.0f, 2.0f));
  EXPECT_TRUE(store.vectors[1].empty());
  EXPECT_TRUE(store.vectors[2].empty());
  EXPECT_EQ(contents(store), (std::vector<std::string>{"ten", "three", "none"}));
}

TEST_F(StoreTest, PageLimitsAndNull) {
  { Store store = open_ok(db()); }
  Db raw(db());
  // The last statement gives each chunk an empty vector; without one, the join in the load would
  // leave the chunks out.
  raw.exec(
      "INSERT INTO chunks VALUES (0,'t','f',2147483647,0,'a','1');"
      "INSERT INTO chunks VALUES (1,'t','f',-2147483648,0,'b','1');"
      "INSERT INTO chunks VALUES (2,'t','f',NULL,0,'c','1');"
      "INSERT INTO embeddings SELECT id, x'' FROM chunks;");
  Store store = open_ok(db());
  ASSERT_EQ(store.chunks.size(), 3u);
  EXPECT_EQ(store.chunks[0].page, 2147483647);
  // Written as a subtraction because 2147483648 does not fit in an int, and the minus sign is
  // applied only after the literal has its type.
  EXPECT_EQ(store.chunks[1].page, -2147483647 - 1);
  EXPECT_EQ(store.chunks[2].page, std::nullopt);
}

// Rows that do not convert fail the whole open and leave the file as it was.
TEST_F(StoreTest, RowsThatDoNotConvert) {
  struct Case {
    const char* name;
    const char* row;     // values of a chunks row with id 1
    const char* vector;  // value of its vector
    const char* mention;
  };
  // Each row has a single value that does not convert, and mention is the part of the message that
  // points to it. Types are strict: 3.0 is refused as a page although it is a whole number, and
  // 2147483648 is one above the int32 limit.
  const Case cases[] = {
      {"page above int32", "1,'t','f',2147483648,0,'c','1'", "x''", "out of range"},
      {"page below int32", "1,'t','f',-2147483649,0,'c','1'", "x''", "out of range"},
      {"page as text", "1,'t','f','3',0,'c','1'", "x''", "page"},
      {"page as real", "1,'t','f',3.0,0,'c','1'", "x''", "page"},
      {"id as real", "1.5,'t','f',NULL,0,'c','1'", "x''", "id"},
      {"id as text", "'1','t','f',NULL,0,'c','1'", "x''", "id"},
      {"chunk_index as real", "1,'t','f',NULL,0.5,'c','1'", "x''", "chunk_index"},
      {"chunk_index as text", "1,'t','f',NULL,'0','c','1'", "x''", "chunk_index"},
      {"null source_type", "1,NULL,'f',NULL,0,'c','1'", "x''", "source_type"},
      {"numeric file_path", "1,'t',5,NULL,0,'c','1'", "x''", "file_path"},
      {"blob content", "1,'t','f',NULL,0,x'41','1'", "x''", "content"},
      {"invalid UTF-8 ingested_at", "1,'t','f',NULL,0,'c',CAST(x'FF' AS TEXT)", "x''", "UTF-8"},
      {"vector as text", "1,'t','f',NULL,0,'c','1'", "'0000'", "vector"},
      {"null vector", "1,'t','f',NULL,0,'c','1'", "NULL", "vector"},
      {"vector as integer", "1,'t','f',NULL,0,'c','1'", "7", "vector"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(db());
    make_loose_tables();
    {
      Db raw(db());
      // A good row with a lower id comes first, so the failure strikes when one chunk has already
      // been read. The open must still fail as a whole instead of returning the part that loaded.
      raw.exec("INSERT INTO chunks VALUES (0,'t','f',NULL,0,'good','1');");
      raw.exec("INSERT INTO embeddings VALUES (0, x'0000803F');");
      raw.exec(std::string("INSERT INTO chunks VALUES (") + c.row + ");");
      // The second row of the loose table has rowid 2; its vector joins on its own id.
      raw.exec(std::string("INSERT INTO embeddings SELECT id, ") + c.vector +
               " FROM chunks WHERE rowid = 2;");
    }
    auto store = Store::open(db(), VellConfig{});
    ASSERT_FALSE(store.ok());
    EXPECT_THAT(store.error(), StartsWith("DB row error: "));
    EXPECT_THAT(store.error(), HasSubstr(c.mention));
    // Both rows are still in both tables: the open neither repairs nor deletes what it cannot
    // read.
    Db raw(db());
    EXPECT_EQ(raw.count("chunks"), 2);
    EXPECT_EQ(raw.count("embeddings"), 2);
  }
}

TEST_F(StoreTest, OtherToolsTables) {
  {  // a chunks table without ingested_at
    Db raw(db());
    raw.exec(
        "CREATE TABLE chunks (id INTEGER PRIMARY KEY, source_type TEXT, file_path TEXT, page "
        "INTEGER, chunk_index INTEGER, content TEXT);"
        "INSERT INTO chunks VALUES (0,'t','f',NULL,0,'kept');");
  }
  auto failed = Store::open(db(), VellConfig{});
  ASSERT_FALSE(failed.ok());
  // CREATE TABLE IF NOT EXISTS accepts the old chunks table as it is, so the missing column is
  // noticed only when the load statement is prepared.
  EXPECT_EQ(failed.error(), "DB prepare failed: no such column: c.ingested_at");
  {
    Db raw(db());
    EXPECT_EQ(raw.texts("SELECT content FROM chunks"), std::vector<std::string>{"kept"});
    EXPECT_EQ(raw.count("embeddings"), 0);  // the schema step created the missing table
  }

  // Extra columns do not matter; loose types load when the values convert.
  fs::remove(db());
  {
    Db raw(db());
    raw.exec(
        "CREATE TABLE chunks (id, source_type, file_path, page, chunk_index, content, "
        "ingested_at, extra);"
        "CREATE TABLE embeddings (chunk_id, vector, model);"
        "INSERT INTO chunks VALUES (4,'t','f',NULL,0,'four','1','x');"
        "INSERT INTO embeddings VALUES (4, x'0000803F', 'm');");
  }
  Store store = open_ok(db());
  EXPECT_EQ(ids(store), std::vector<std::int64_t>{4});
}

TEST_F(StoreTest, NotADatabase) {
  const std::string garbage(4096, 'z');
  std::ofstream(db(), std::ios::binary) << garbage;
  auto store = Store::open(db(), VellConfig{});
  ASSERT_FALSE(store.ok());
  // sqlite3_open does not read the file yet. The wrong header is found by the first statement that
  // does, which is why the message speaks of the schema and not of opening.
  EXPECT_EQ(store.error(), "Failed to init DB schema: file is not a database");
  std::ifstream in(db(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);
}

TEST_F(StoreTest, OpenFailures) {
  // A regular file stands where the path needs a directory, so the directories below it cannot be
  // created.
  std::ofstream(dir_ / "file") << "x";
  auto no_dir = Store::open((dir_ / "file" / "sub" / "index.db").string(), VellConfig{});
  ASSERT_FALSE(no_dir.ok());
  EXPECT_THAT(no_dir.error(), StartsWith("Failed to create DB dir: "));

  // SQLite reads the name as a URI and refuses the unknown mode. The error quotes the name exactly
  // as the caller gave it, query part included.
  const std::string uri = "file:" + db() + "?mode=bogus";
  auto bad_uri = Store::open(uri, VellConfig{});
  ASSERT_FALSE(bad_uri.ok());
  EXPECT_EQ(bad_uri.error(), "Failed to open DB '" + uri + "': no such access mode: bogus");

  auto directory = Store::open(dir_.string(), VellConfig{});
  ASSERT_FALSE(directory.ok());
  EXPECT_THAT(directory.error(), StartsWith("Failed to open DB '" + dir_.string() + "': "));
}

TEST_F(StoreTest, ChunkRowWithoutVectorIsIgnored) {
  {
    Store store = open_ok(db());
    insert_ok(store, "zero");
  }
  Db raw(db());
  // Written past the store, this chunk gets no row in embeddings, so the join in the load passes
  // over it.
  raw.exec("INSERT INTO chunks VALUES (1,'t','f',NULL,0,'orphan','1');");
  Store store = open_ok(db());
  EXPECT_EQ(ids(store), std::vector<std::int64_t>{0});
  // The row may be another writer's insert in progress, so it is stepped over.
  insert_ok(store, "one");
  // The new id follows the largest one in the file, 1 + 1 = 2, and not the last one in memory,
  // which is 0. With id 1, INSERT OR REPLACE would have overwritten the orphan.
  EXPECT_EQ(ids(store), (std::vector<std::int64_t>{0, 2}));
  EXPECT_EQ(raw.texts("SELECT content FROM chunks WHERE id = 1"),
            std::vector<std::string>{"orphan"});
  EXPECT_EQ(contents(open_ok(db())), (std::vector<std::string>{"zero", "one"}));
}

TEST_F(StoreTest, FailedVectorInsertIsReplacedByTheNextInsert) {
  Store store = open_ok(db());
  insert_ok(store, "a");
  Db raw(db());
  // The trigger lets the chunk row through and refuses the vector, which stops an insert halfway
  // between its two statements.
  raw.exec(
      "CREATE TRIGGER no_vectors BEFORE INSERT ON embeddings "
      "BEGIN SELECT RAISE(ABORT, 'vectors refused'); END;");
  auto st = store.insert_chunk(make_chunk("b"), {1});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Failed to insert embedding: vectors refused");
  EXPECT_EQ(store.chunks.size(), 1u);
  EXPECT_EQ(store.vectors.size(), 1u);
  // The chunk row of the failed insert stays in the file, since ABORT undoes only the refused
  // statement. Memory holds one chunk, and a fresh store also sees one because the row has no
  // vector.
  EXPECT_EQ(raw.count("chunks"), 2);
  EXPECT_EQ(contents(open_ok(db())), std::vector<std::string>{"a"});

  raw.exec("DROP TRIGGER no_vectors;");
  insert_ok(store, "c");
  // The store takes id 1 again after its own failed insert, so the replace removes the leftover
  // and the table stays at two rows. A leftover of another writer is treated differently: the
  // orphan test above expects it to be stepped over.
  EXPECT_EQ(ids(store), (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(raw.count("chunks"), 2);
  Store reopened = open_ok(db());
  EXPECT_EQ(contents(reopened), (std::vector<std::string>{"a", "c"}));
}

TEST_F(StoreTest, FailedChunkInsertChangesNothing) {
  Store store = open_ok(db());
  insert_ok(store, "a");
  Db raw(db());
  // This time the first of the two statements is refused, so no row is left over and the next
  // insert simply takes id 1.
  raw.exec(
      "CREATE TRIGGER no_chunks BEFORE INSERT ON chunks "
      "BEGIN SELECT RAISE(ABORT, 'chunks refused'); END;");
  auto st = store.insert_chunk(make_chunk("b"), {1});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Failed to insert chunk: chunks refused");
  EXPECT_EQ(ids(store), std::vector<std::int64_t>{0});
  EXPECT_EQ(raw.count("chunks"), 1);
  raw.exec("DROP TRIGGER no_chunks;");
  insert_ok(store, "c");
  EXPECT_EQ(ids(store), (std::vector<std::int64_t>{0, 1}));
}

TEST_F(StoreTest, InvalidUtf8IsRefusedBeforeWriting) {
  Store store = open_ok(db());
  Chunk bad = make_chunk("ok");
  // The byte FF occurs in no valid UTF-8 text. SQLite itself would store it, but the load refuses
  // such rows, so a single one written here would make the whole file fail to open.
  bad.file_path = "/docs/\xFF.txt";
  auto st = store.insert_chunk(bad, {1});
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error(), StartsWith("Failed to insert chunk: "));
  EXPECT_TRUE(store.chunks.empty());
  EXPECT_EQ(Db(db()).count("chunks"), 0);
  insert_ok(store, "fine");
  EXPECT_EQ(open_ok(db()).chunks.size(), 1u);
}

TEST_F(StoreTest, ClearEmptiesFileAndMemoryAndRestartsIds) {
  Store store = open_ok(db());
  for (const char* t : {"a", "b", "c"}) insert_ok(store, t);
  ASSERT_TRUE(store.clear().ok());
  EXPECT_TRUE(store.chunks.empty());
  EXPECT_TRUE(store.vectors.empty());
  Db raw(db());
  EXPECT_EQ(raw.count("chunks"), 0);
  // The delete names only chunks, so a zero here shows that the cascade ran on the store's
  // connection.
  EXPECT_EQ(raw.count("embeddings"), 0);
  insert_ok(store, "again");
  // Ids start at 0 again because they follow the largest one in the file, and the file is empty.
  EXPECT_EQ(ids(store), std::vector<std::int64_t>{0});
  EXPECT_EQ(raw.count("embeddings"), 1);
}

TEST_F(StoreTest, FailedClearChangesNothing) {
  Store store = open_ok(db());
  insert_ok(store, "a");
  insert_ok(store, "b");
  Db raw(db());
  // The delete is refused inside SQLite. The lists in memory may be emptied only after it has
  // succeeded; otherwise the store would look empty while its file still holds both rows.
  raw.exec(
      "CREATE TRIGGER keep BEFORE DELETE ON chunks "
      "BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  auto st = store.clear();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Failed to clear DB: kept");
  EXPECT_EQ(store.chunks.size(), 2u);
  EXPECT_EQ(store.vectors.size(), 2u);
  EXPECT_EQ(raw.count("chunks"), 2);
  EXPECT_EQ(raw.count("embeddings"), 2);
}

TEST_F(StoreTest, FreshStoreSeesCommittedInserts) {
  Store writer = open_ok(db());
  insert_ok(writer, "a");
  Store reader = open_ok(db());
  insert_ok(writer, "b");
  // The lists are loaded once, at open. Rows that another store commits later show up only in a
  // store opened after that.
  EXPECT_EQ(reader.chunks.size(), 1u);
  EXPECT_EQ(contents(open_ok(db())), (std::vector<std::string>{"a", "b"}));
}

// Two writers on one file never replace each other's rows.
TEST_F(StoreTest, SecondWriterNeverOverwrites) {
  Store a = open_ok(db());
  Store b = open_ok(db());
  insert_ok(a, "a0");
  insert_ok(a, "a1");
  insert_ok(b, "b0");  // b holds nothing, but ids 0 and 1 are taken in the file
  insert_ok(a, "a2");
  insert_ok(b, "b1");
  // Each insert takes the next id in the file, whoever wrote the last one: a0 and a1 get 0 and 1,
  // b0 gets 2, a2 gets 3 and b1 gets 4. A store's own list therefore grows but can have gaps.
  EXPECT_EQ(ids(a), (std::vector<std::int64_t>{0, 1, 3}));
  EXPECT_EQ(ids(b), (std::vector<std::int64_t>{2, 4}));
  EXPECT_EQ(a.vectors.size(), a.chunks.size());
  EXPECT_EQ(b.vectors.size(), b.chunks.size());

  {  // rows from a tool that picks its own ids
    Db raw(db());
    raw.exec(
        "INSERT INTO chunks VALUES (10,'t','f',NULL,0,'tool','1');"
        "INSERT INTO embeddings VALUES (10, x'');");
  }
  insert_ok(a, "a3");
  // The largest id in the file is now 10, so the next is 11; the free ids from 5 to 9 are not
  // filled.
  EXPECT_EQ(a.chunks.back().id, 11);

  Store fresh = open_ok(db());
  EXPECT_EQ(ids(fresh), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 10, 11}));
  EXPECT_EQ(contents(fresh),
            (std::vector<std::string>{"a0", "a1", "b0", "a2", "b1", "tool", "a3"}));
  // A store loaded from a file with gaps keeps going upwards.
  insert_ok(fresh, "next");
  EXPECT_EQ(fresh.chunks.back().id, 12);
}

// Two writers inserting at the same time, each on its own thread and store:
// every row in the file is the one its store holds in memory.
TEST_F(StoreTest, ConcurrentWritersKeepTheirRows) {
  Store a = open_ok(db());
  Store b = open_ok(db());
  constexpr int kEach = 60;
  // Runs on a thread of its own with a store that no other thread touches. The first failure is
  // recorded and ends the loop, and the row counts below then fail as well.
  auto fill = [](Store* s, std::string tag) {
    for (int i = 0; i < kEach; ++i) {
      // The second float marks the writer, 1 for a and 2 for b, so a chunk paired with the other
      // writer's vector of the same number would be noticed.
      auto st = s->insert_chunk(make_chunk(tag + std::to_string(i)),
                                {static_cast<float>(i), tag == "a" ? 1.0f : 2.0f});
      if (!st.ok()) {
        ADD_FAILURE() << st.error();
        return;
      }
    }
  };
  std::thread ta(fill, &a, "a");
  std::thread tb(fill, &b, "b");
  ta.join();
  tb.join();

  Store fresh = open_ok(db());
  ASSERT_EQ(fresh.chunks.size(), 2u * kEach);
  // How the two writers interleave differs from run to run, so rows are looked up by id. An id
  // that is missing from the file makes at() throw, which fails the test.
  std::map<std::int64_t, std::size_t> position;
  for (std::size_t i = 0; i < fresh.chunks.size(); ++i) position[fresh.chunks[i].id] = i;
  for (const Store* s : {&a, &b}) {
    ASSERT_EQ(s->chunks.size(), static_cast<std::size_t>(kEach));
    ASSERT_EQ(s->vectors.size(), static_cast<std::size_t>(kEach));
    for (std::size_t i = 0; i < s->chunks.size(); ++i) {
      if (i > 0) {
        EXPECT_LT(s->chunks[i - 1].id, s->chunks[i].id);
      }
      const std::size_t p = position.at(s->chunks[i].id);
      EXPECT_EQ(fresh.chunks[p].content, s->chunks[i].content);
      EXPECT_TRUE(std::ranges::equal(fresh.vectors[p], s->vectors[i]));
    }
  }
}

TEST_F(StoreTest, LargestIdLeavesNoRoom) {
  { Store store = open_ok(db()); }
  Db raw(db());
  // This is the largest int64, so there is no next id. The insert has to fail: wrapping around
  // would give a negative id, and SQLite left to choose would try random free ones, which breaks
  // the ascending order.
  raw.exec(
      "INSERT INTO chunks VALUES (9223372036854775807,'t','f',NULL,0,'last','1');"
      "INSERT INTO embeddings VALUES (9223372036854775807, x'');");
  Store store = open_ok(db());
  auto st = store.insert_chunk(make_chunk("x"), {});
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error(), StartsWith("Failed to insert chunk: "));
  EXPECT_EQ(store.chunks.size(), 1u);
  EXPECT_EQ(raw.count("chunks"), 1);
}

TEST_F(StoreTest, MovedStoreKeepsItsConnection) {
  Store a = open_ok(db());
  insert_ok(a, "a");
  Store b = std::move(a);
  insert_ok(b, "b");
  Store c = open_ok(":memory:");
  // c already has an open database of its own. Had it kept that one, "c" would get id 0; the
  // expected 0, 1, 2 shows that the lists and the connection moved together.
  c = std::move(b);
  insert_ok(c, "c");
  EXPECT_EQ(ids(c), (std::vector<std::int64_t>{0, 1, 2}));
}

// A locked database: the statement waits out the busy timeout, then fails with
// SQLite's message, and nothing changes.
class LockedTest : public StoreTest {
 protected:
  // Uses the steady clock, so a change of the system time during the wait cannot distort the
  // result.
  static double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }
};

TEST_F(LockedTest, Insert) {
  Store store = open_ok(db());
  insert_ok(store, "a");
  Db other(db());
  // Takes the write lock at once, without changing a row. In WAL mode others can still read, so
  // only the store's write has to wait.
  other.exec("BEGIN IMMEDIATE;");
  const auto t0 = std::chrono::steady_clock::now();
  auto st = store.insert_chunk(make_chunk("b"), {1});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Failed to insert chunk: database is locked");
  // Shows that the call waited instead of giving up at once. The bound has to stay below the
  // store's busy timeout to leave room for timing differences.
  EXPECT_GE(seconds_since(t0), 4.5);
  other.exec("ROLLBACK;");
  EXPECT_EQ(store.chunks.size(), 1u);
  EXPECT_EQ(other.count("chunks"), 1);
  insert_ok(store, "b");
  // The failed call wrote nothing and used up no id, so the same text now goes in as 1.
  EXPECT_EQ(ids(store), (std::vector<std::int64_t>{0, 1}));
}

TEST_F(LockedTest, Clear) {
  Store store = open_ok(db());
  insert_ok(store, "a");
  Db other(db());
  other.exec("BEGIN IMMEDIATE;");
  // The lock stops the delete, so the lists in memory must keep their chunk just as the file does.
  auto st = store.clear();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Failed to clear DB: database is locked");
  other.exec("ROLLBACK;");
  EXPECT_EQ(store.chunks.size(), 1u);
  EXPECT_EQ(other.count("chunks"), 1);
}

// A wait of the caller's own (a reset on the main thread) holds for that call only.
TEST_F(LockedTest, ClearWithItsOwnWaitLeavesTheTimeoutOfLaterStatements) {
  Store store = open_ok(db());
  insert_ok(store, "a");
  Db other(db());
  other.exec("BEGIN IMMEDIATE;");
  // The clear fails after its short wait while the lock is still held, so the usual timeout has to
  // come back on the failure path too.
  auto st = store.clear(std::chrono::milliseconds(50));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Failed to clear DB: database is locked");
  EXPECT_EQ(store.chunks.size(), 1u);
  const auto t0 = std::chrono::steady_clock::now();
  // Still locked, so this insert runs into the timeout. Returning after about 50 ms would mean
  // that the wait given to clear had stuck to the connection.
  EXPECT_FALSE(store.insert_chunk(make_chunk("b"), {1}).ok());
  EXPECT_GE(seconds_since(t0), 4.5);
  other.exec("ROLLBACK;");
  EXPECT_EQ(other.count("chunks"), 1);
}

TEST_F(LockedTest, Open) {
  {  // a rollback-journal database that another connection is writing
    // A plain connection leaves the file in SQLite's default journal mode, unlike the files that a
    // Store has already switched to WAL.
    Db raw(db());
    raw.exec("CREATE TABLE keep (x); INSERT INTO keep VALUES (1);");
  }
  Db other(db());
  // With a rollback journal, an exclusive transaction keeps out readers as well. The switch to WAL
  // at the start of the schema therefore cannot go ahead.
  other.exec("BEGIN EXCLUSIVE; INSERT INTO keep VALUES (2);");
  auto store = Store::open(db(), VellConfig{});
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error(), "Failed to init DB schema: database is locked");
  other.exec("ROLLBACK;");
  // The mode is still "delete", so the failed open did not convert the file. The count of 1 is the
  // row from before, as the second was rolled back.
  EXPECT_EQ(other.texts("PRAGMA journal_mode"), std::vector<std::string>{"delete"});
  EXPECT_EQ(other.count("keep"), 1);
}

}  // namespace
}  // namespace vell
