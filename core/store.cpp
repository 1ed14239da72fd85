#include "core/store.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>

#include "core/store_sql.h"
#include "core/text.h"

namespace vell {
namespace {

static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);

struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

std::string errmsg(sqlite3* db) { return sqlite3_errmsg(db); }

// Ends a run of a kept statement, so that it holds no lock and no transaction
// until its next run.
struct ResetAfter {
  sqlite3_stmt* stmt;
  ~ResetAfter() { sqlite3_reset(stmt); }
};

// Runs a batch of statements; the error is SQLite's message.
Status exec(sqlite3* db, std::string_view sql) {
  // sqlite3_exec wants a terminated string; the texts are string literals.
  char* err = nullptr;
  const int rc = sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return {};
  std::string message = err ? err : sqlite3_errstr(rc);
  sqlite3_free(err);
  return fail(std::move(message));
}

Result<Stmt> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(raw);
    return fail(errmsg(db));
  }
  return Stmt(raw);
}

// Steps a statement that returns no row to its end.
Status run(sqlite3* db, sqlite3_stmt* stmt) {
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE || rc == SQLITE_ROW) return {};
  return fail(errmsg(db));
}

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

Error wrong_type(sqlite3_stmt* stmt, int col, const char* expected) {
  return fail(std::string("DB row error: column ") + std::to_string(col) + " (" +
              sqlite3_column_name(stmt, col) + "): expected " + expected + ", found " +
              type_name(sqlite3_column_type(stmt, col)));
}

Error bad_value(sqlite3_stmt* stmt, int col, const std::string& problem) {
  return fail(std::string("DB row error: column ") + std::to_string(col) + " (" +
              sqlite3_column_name(stmt, col) + "): " + problem);
}

Result<std::int64_t> read_int(sqlite3_stmt* stmt, int col) {
  if (sqlite3_column_type(stmt, col) != SQLITE_INTEGER) return wrong_type(stmt, col, "INTEGER");
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt, col));
}

Status read_text(sqlite3_stmt* stmt, int col, std::string& out) {
  if (sqlite3_column_type(stmt, col) != SQLITE_TEXT) return wrong_type(stmt, col, "TEXT");
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
  const std::string_view text(p ? p : "",
                              static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
  if (!is_valid_utf8(text)) return bad_value(stmt, col, "text is not valid UTF-8");
  out.assign(text);
  return {};
}

Status read_page(sqlite3_stmt* stmt, int col, std::optional<std::int32_t>& out) {
  const int type = sqlite3_column_type(stmt, col);
  if (type == SQLITE_NULL) {
    out.reset();
    return {};
  }
  if (type != SQLITE_INTEGER) return wrong_type(stmt, col, "INTEGER or NULL");
  const sqlite3_int64 v = sqlite3_column_int64(stmt, col);
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    return bad_value(stmt, col,
                     "value " + std::to_string(v) + " out of range for a 32-bit signed integer");
  out = static_cast<std::int32_t>(v);
  return {};
}

// Copies little-endian floats from `src` into `dst`.
void decode_floats(const unsigned char* src, std::span<float> dst) {
  if (dst.empty()) return;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(dst.data(), src, dst.size() * 4);
  } else {
    for (std::size_t i = 0; i < dst.size(); ++i) {
      std::uint32_t bits = 0;
      for (int b = 3; b >= 0; --b) bits = (bits << 8) | src[4 * i + b];
      dst[i] = std::bit_cast<float>(bits);
    }
  }
}

std::string encode_floats(std::span<const float> v) {
  std::string out(v.size() * 4, '\0');
  if (v.empty()) return out;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out.data(), v.data(), out.size());
  } else {
    for (std::size_t i = 0; i < v.size(); ++i) {
      const auto bits = std::bit_cast<std::uint32_t>(v[i]);
      for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
    }
  }
  return out;
}

void bind_text(sqlite3_stmt* stmt, int index, const std::string& text) {
  sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

// Bytes of the database file and its write-ahead journal: no load reads more
// vector data than that. 0 for an in-memory database.
std::uint64_t stored_bytes(sqlite3* db) {
  const char* name = sqlite3_db_filename(db, "main");
  if (!name || !*name) return 0;
  std::uint64_t total = 0;
  for (const char* file : {name, sqlite3_filename_wal(name)}) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (!ec) total += size;
  }
  return total;
}

// How many rows of `chunks` there can be at most: the span of its row ids,
// found through the primary key without reading the table. 0 when unknown (an
// empty table, or another tool's table that has no row ids).
std::uint64_t row_bound(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  const auto& sql = store_sql::kIdRange;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(raw);
    return 0;
  }
  const Stmt stmt(raw);
  if (sqlite3_step(raw) != SQLITE_ROW || sqlite3_column_type(raw, 0) != SQLITE_INTEGER ||
      sqlite3_column_type(raw, 1) != SQLITE_INTEGER)
    return 0;
  const auto lo = static_cast<std::uint64_t>(sqlite3_column_int64(raw, 0));
  const auto hi = static_cast<std::uint64_t>(sqlite3_column_int64(raw, 1));
  return hi - lo + 1;  // modulo 2^64, so right for any pair of signed ids
}

// Sizes both lists once, from the bound on the rows and the first row's vector
// length, so that the load fills them without growing (and copying) them. A
// guess only: the lists still grow if rows turn out longer or more numerous.
// No list is reserved larger than the file could fill.
void reserve_lists(std::uint64_t rows, std::uint64_t file_bytes, std::uint64_t first_floats,
                   std::vector<Chunk>& chunks, VectorList& vectors) {
  if (rows == 0 || file_bytes == 0) return;
  // Every loaded row takes far more than 16 bytes of the file.
  rows = std::min(rows, file_bytes / 16);
  const std::uint64_t floats = std::min(rows * first_floats, file_bytes / 4);
  chunks.reserve(static_cast<std::size_t>(rows));
  vectors.reserve(static_cast<std::size_t>(rows), static_cast<std::size_t>(floats));
#ifdef MADV_HUGEPAGE
  // The chunk list is filled in order like the vector block; huge pages cut its
  // faults too. Only advice: failure is harmless.
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(chunks.data());
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + rows * sizeof(Chunk)) & ~(kHuge - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

}  // namespace

Store::Store(Store&& other) noexcept
    : chunks(std::move(other.chunks)),
      vectors(std::move(other.vectors)),
      config(std::move(other.config)),
      conn_(std::exchange(other.conn_, nullptr)),
      orphan_id_(std::exchange(other.orphan_id_, std::nullopt)) {
  std::copy(std::begin(other.cached_), std::end(other.cached_), std::begin(cached_));
  std::fill(std::begin(other.cached_), std::end(other.cached_), nullptr);
}

Store& Store::operator=(Store&& other) noexcept {
  if (this != &other) {
    finalize_cached();
    sqlite3_close_v2(conn_);
    chunks = std::move(other.chunks);
    vectors = std::move(other.vectors);
    config = std::move(other.config);
    conn_ = std::exchange(other.conn_, nullptr);
    orphan_id_ = std::exchange(other.orphan_id_, std::nullopt);
    std::copy(std::begin(other.cached_), std::end(other.cached_), std::begin(cached_));
    std::fill(std::begin(other.cached_), std::end(other.cached_), nullptr);
  }
  return *this;
}

Store::~Store() {
  finalize_cached();
  sqlite3_close_v2(conn_);
}

void Store::finalize_cached() noexcept {
  for (sqlite3_stmt*& s : cached_) {
    sqlite3_finalize(s);
    s = nullptr;
  }
}

// The statement ready to bind and run: reset after its last run, bindings
// cleared (they may point into a chunk that is gone).
Result<sqlite3_stmt*> Store::cached(Cached which) {
  static constexpr std::string_view kSql[kCachedCount] = {
      store_sql::kBegin,  store_sql::kMaxId,    store_sql::kInsertChunk,
      store_sql::kCommit, store_sql::kRollback, store_sql::kInsertVector};
  sqlite3_stmt*& s = cached_[which];
  if (s) {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return s;
  }
  auto stmt = prepare(conn_, kSql[which]);
  if (!stmt) return std::move(stmt).take_error();
  s = stmt->release();
  return s;
}

Result<Store> Store::open(std::string_view db_path, VellConfig config) {
  if (db_path != ":memory:") {
    const std::filesystem::path parent = std::filesystem::path(db_path).parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) return fail("Failed to create DB dir: " + ec.message());
    }
  }

  Store store;
  store.config = std::move(config);
  const std::string path(db_path);
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &store.conn_, flags, nullptr);
  if (rc != SQLITE_OK) {
    return fail("Failed to open DB '" + path +
                "': " + (store.conn_ ? errmsg(store.conn_) : std::string(sqlite3_errstr(rc))));
  }
  sqlite3* db = store.conn_;
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(kBusyTimeout.count()));

  if (auto st = exec(db, store_sql::kSchema); !st)
    return fail("Failed to init DB schema: " + st.error());
  // Outside the fixed schema batch; every connection sets it, readers too.
  if (auto st = exec(db, store_sql::kSynchronous); !st)
    return fail("Failed to init DB schema: " + st.error());

  const std::uint64_t rows = row_bound(db);
  auto load = prepare(db, store_sql::kLoad);
  if (!load) return fail("DB prepare failed: " + load.error());
  sqlite3_stmt* stmt = load->get();
  // The query takes no parameters, so starting it is the first step below;
  // a failure there is a failure to read a row.

  std::vector<Chunk>& chunks = store.chunks;
  for (;;) {
    const int step = sqlite3_step(stmt);
    if (step == SQLITE_DONE) break;
    if (step != SQLITE_ROW) return fail("DB row error: " + errmsg(db));

    // Filled in place; on an error the whole store is dropped.
    Chunk& chunk = chunks.emplace_back();
    auto id = read_int(stmt, 0);
    if (!id) return std::move(id).take_error();
    chunk.id = *id;
    if (auto st = read_text(stmt, 1, chunk.source_type); !st) return std::move(st).take_error();
    if (auto st = read_text(stmt, 2, chunk.file_path); !st) return std::move(st).take_error();
    if (auto st = read_page(stmt, 3, chunk.page); !st) return std::move(st).take_error();
    auto index = read_int(stmt, 4);
    if (!index) return std::move(index).take_error();
    chunk.chunk_index = *index;
    if (auto st = read_text(stmt, 5, chunk.content); !st) return std::move(st).take_error();
    if (auto st = read_text(stmt, 6, chunk.ingested_at); !st) return std::move(st).take_error();
    if (sqlite3_column_type(stmt, 7) != SQLITE_BLOB) return wrong_type(stmt, 7, "BLOB");
    // Only now: asking for the byte count of a numeric value would convert it.
    const auto floats = static_cast<std::size_t>(sqlite3_column_bytes(stmt, 7)) / 4;
    if (chunks.size() == 1) reserve_lists(rows, stored_bytes(db), floats, chunks, store.vectors);
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, 7));
    decode_floats(blob, store.vectors.append(floats));
  }
  return store;
}

// Called inside the write transaction of an insert. The id is the in-memory
// count while this store is the only writer; rows written by anyone else (or
// not loaded) are never replaced: a row with that id or above pushes the id past
// the largest one in the file. Only this store's own half-written row is reused.
Result<std::int64_t> Store::choose_id() {
  std::int64_t id = static_cast<std::int64_t>(chunks.size());
  if (!chunks.empty() && chunks.back().id >= id) {
    if (chunks.back().id == std::numeric_limits<std::int64_t>::max())
      return fail("no chunk id left");
    id = chunks.back().id + 1;
  }
  if (orphan_id_ && *orphan_id_ > id) id = *orphan_id_;

  auto stmt = cached(kMaxId);
  if (!stmt) return std::move(stmt).take_error();
  sqlite3_stmt* s = *stmt;
  const ResetAfter reset{s};
  const int rc = sqlite3_step(s);
  if (rc != SQLITE_ROW) return fail(errmsg(conn_));
  // NULL: no rows. A non-integer maximum only occurs in another tool's table
  // whose ids are not row ids; such rows are never loaded.
  if (sqlite3_column_type(s, 0) != SQLITE_INTEGER) return id;
  const std::int64_t max_id = sqlite3_column_int64(s, 0);
  if (max_id < id || (orphan_id_ == id && max_id == id)) return id;
  if (max_id == std::numeric_limits<std::int64_t>::max()) return fail("no chunk id left");
  return max_id + 1;
}

// Runs one of the cached statements that take no parameters.
Status Store::run_cached(Cached which) {
  auto stmt = cached(which);
  if (!stmt) return std::move(stmt).take_error();
  const ResetAfter reset{*stmt};
  return run(conn_, *stmt);
}

namespace {

// The connection's busy timeout for one call; the store's own afterwards.
class BusyWait {
 public:
  BusyWait(sqlite3* db, std::chrono::milliseconds wait)
      : db_(db), set_(wait != Store::kBusyTimeout) {
    if (set_) sqlite3_busy_timeout(db_, static_cast<int>(wait.count()));
  }
  ~BusyWait() {
    if (set_) sqlite3_busy_timeout(db_, static_cast<int>(Store::kBusyTimeout.count()));
  }
  BusyWait(const BusyWait&) = delete;
  BusyWait& operator=(const BusyWait&) = delete;

 private:
  sqlite3* db_;
  bool set_;
};

}  // namespace

Status Store::insert_chunk(Chunk chunk, std::vector<float> vector,
                           std::chrono::milliseconds busy_wait) {
  locked_out_ = false;
  if (!conn_) return fail("Failed to insert chunk: store is closed");
  // A row that does not hold valid UTF-8 would make every later open fail.
  for (const std::string* text :
       {&chunk.source_type, &chunk.file_path, &chunk.content, &chunk.ingested_at}) {
    if (!is_valid_utf8(*text)) return fail("Failed to insert chunk: text is not valid UTF-8");
  }

  const BusyWait wait(conn_, busy_wait);
  // Read before a ROLLBACK replaces SQLite's last result.
  auto note_lock = [&] { locked_out_ = (sqlite3_errcode(conn_) & 0xff) == SQLITE_BUSY; };

  // The id is chosen and the chunk row written under one write lock, so that
  // another writer cannot take the same id in between.
  if (auto st = run_cached(kBegin); !st) {
    note_lock();
    return fail("Failed to insert chunk: " + st.error());
  }
  auto rollback = [&](const std::string& message) {
    const std::string cause = message;  // ROLLBACK replaces SQLite's last message
    note_lock();
    (void)run_cached(kRollback);
    return fail("Failed to insert chunk: " + cause);
  };
  auto chosen = choose_id();
  if (!chosen) return rollback(chosen.error());
  const std::int64_t id = *chosen;
  {
    auto stmt = cached(kInsertChunk);
    if (!stmt) return rollback(stmt.error());
    sqlite3_stmt* s = *stmt;
    sqlite3_bind_int64(s, 1, id);
    bind_text(s, 2, chunk.source_type);
    bind_text(s, 3, chunk.file_path);
    if (chunk.page)
      sqlite3_bind_int(s, 4, *chunk.page);
    else
      sqlite3_bind_null(s, 4);
    sqlite3_bind_int64(s, 5, chunk.chunk_index);
    bind_text(s, 6, chunk.content);
    bind_text(s, 7, chunk.ingested_at);
    const Status st = run(conn_, s);
    sqlite3_reset(s);  // before a rollback, which must find no statement running
    if (!st) return rollback(st.error());
  }
  if (auto st = run_cached(kCommit); !st) return rollback(st.error());

  {
    const std::string blob = encode_floats(vector);
    auto stmt = cached(kInsertVector);
    Status st = stmt ? Status() : Status(std::move(stmt).take_error());
    if (st) {
      const ResetAfter reset{*stmt};
      sqlite3_bind_int64(*stmt, 1, id);
      sqlite3_bind_blob64(*stmt, 2, blob.data(), blob.size(), SQLITE_STATIC);
      st = run(conn_, *stmt);
    }
    if (!st) {
      note_lock();
      // The chunk row stays behind without a vector; the next insert takes its id.
      orphan_id_ = id;
      return fail("Failed to insert embedding: " + st.error());
    }
  }

  orphan_id_.reset();
  vectors.push_back(vector);
  chunk.id = id;
  chunks.push_back(std::move(chunk));
  return {};
}

Status Store::clear(std::chrono::milliseconds busy_wait) {
  if (!conn_) return fail("Failed to clear DB: store is closed");
  const BusyWait wait(conn_, busy_wait);
  if (auto st = exec(conn_, store_sql::kClear); !st)
    return fail("Failed to clear DB: " + st.error());
  chunks.clear();
  vectors.clear();
  orphan_id_.reset();
  return {};
}

}  // namespace vell
