// Store::open against SQLite's own stepping of the same load query, and the
// insert rate of Store::insert_chunk.
//
// Usage: bench_store [work_dir]   (default: a directory under /tmp)
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/store.h"
#include "core/store_sql.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDim = 384;
constexpr std::size_t kTextBytes = 1024;

double seconds(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

std::string text_of(std::mt19937& rng) {
  static const char kWords[][8] = {"index", "vector", "store", "query", "chunk",
                                   "file ", "page ",  "the ",  "model", "text "};
  std::string s;
  s.reserve(kTextBytes);
  while (s.size() < kTextBytes) {
    s += kWords[rng() % 10];
    s += ' ';
  }
  s.resize(kTextBytes);
  return s;
}

// Writes the file in one transaction, the way the store lays it out.
void build_db(const fs::path& path, int n) {
  fs::remove(path);
  fs::remove(path.string() + "-wal");
  fs::remove(path.string() + "-shm");
  {
    auto store = vell::Store::open(path.string(), vell::VellConfig{});  // schema
    if (!store) {
      std::fprintf(stderr, "%s\n", store.error().c_str());
      std::exit(1);
    }
  }
  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db), db, "open");
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* chunk = nullptr;
  sqlite3_stmt* vec = nullptr;
  const auto& ic = vell::store_sql::kInsertChunk;
  const auto& iv = vell::store_sql::kInsertVector;
  check(sqlite3_prepare_v2(db, ic.data(), static_cast<int>(ic.size()), &chunk, nullptr), db, "p");
  check(sqlite3_prepare_v2(db, iv.data(), static_cast<int>(iv.size()), &vec, nullptr), db, "p");
  std::mt19937 rng(42);
  std::normal_distribution<float> normal;
  std::vector<float> v(kDim);
  for (int i = 0; i < n; ++i) {
    const std::string text = text_of(rng);
    const std::string path_text = "/home/user/docs/file" + std::to_string(i / 20) + ".txt";
    sqlite3_bind_int64(chunk, 1, i);
    sqlite3_bind_text(chunk, 2, "text", -1, SQLITE_STATIC);
    sqlite3_bind_text(chunk, 3, path_text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_null(chunk, 4);
    sqlite3_bind_int64(chunk, 5, i % 20);
    sqlite3_bind_text(chunk, 6, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(chunk, 7, "1700000000", -1, SQLITE_STATIC);
    check(sqlite3_step(chunk), db, "insert chunk");
    sqlite3_reset(chunk);
    for (float& f : v) f = normal(rng);
    sqlite3_bind_int64(vec, 1, i);
    sqlite3_bind_blob(vec, 2, v.data(), kDim * 4, SQLITE_TRANSIENT);  // little-endian host
    check(sqlite3_step(vec), db, "insert vector");
    sqlite3_reset(vec);
  }
  sqlite3_finalize(chunk);
  sqlite3_finalize(vec);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_close(db);
}

// SQLite alone: the same flags, the same query, every row stepped; `touch`
// also asks for each column's bytes without copying them.
double step_only(const fs::path& path, bool touch, std::size_t& rows) {
  sqlite3* db = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  check(sqlite3_open_v2(path.c_str(), &db, flags, nullptr), db, "open");
  const auto t0 = Clock::now();
  sqlite3_stmt* s = nullptr;
  const auto& q = vell::store_sql::kLoad;
  check(sqlite3_prepare_v2(db, q.data(), static_cast<int>(q.size()), &s, nullptr), db, "prepare");
  rows = 0;
  std::size_t bytes = 0;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    ++rows;
    if (touch) {
      for (int c : {1, 2, 5, 6}) {
        bytes += reinterpret_cast<std::uintptr_t>(sqlite3_column_text(s, c)) & 1;
        bytes += static_cast<std::size_t>(sqlite3_column_bytes(s, c));
      }
      bytes += reinterpret_cast<std::uintptr_t>(sqlite3_column_blob(s, 7)) & 1;
      bytes += static_cast<std::size_t>(sqlite3_column_bytes(s, 7));
    }
  }
  check(rc, db, "step");
  sqlite3_finalize(s);
  const double t = seconds(t0);
  sqlite3_close(db);
  if (bytes == 1) std::puts("");  // keep the reads
  return t;
}

double open_store(const fs::path& path, std::size_t& rows) {
  const auto t0 = Clock::now();
  auto store = vell::Store::open(path.string(), vell::VellConfig{});
  const double t = seconds(t0);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().c_str());
    std::exit(1);
  }
  rows = store->chunks.size();
  return t;  // the drop (freeing the lists) is not part of the open
}

// The same two statements per chunk on a bare connection, each committing by
// itself: what SQLite and the disk cost without the store.
double plain_inserts(const fs::path& path, const std::vector<std::string>& texts,
                     const std::vector<float>& v) {
  sqlite3* db = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  check(sqlite3_open_v2(path.c_str(), &db, flags, nullptr), db, "open");
  const auto& ic = vell::store_sql::kInsertChunk;
  const auto& iv = vell::store_sql::kInsertVector;
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    sqlite3_stmt* chunk = nullptr;
    sqlite3_stmt* vec = nullptr;
    check(sqlite3_prepare_v2(db, ic.data(), static_cast<int>(ic.size()), &chunk, nullptr), db, "p");
    sqlite3_bind_int64(chunk, 1, static_cast<sqlite3_int64>(i));
    sqlite3_bind_text(chunk, 2, "text", -1, SQLITE_STATIC);
    sqlite3_bind_text(chunk, 3, "/home/user/docs/file.txt", -1, SQLITE_STATIC);
    sqlite3_bind_null(chunk, 4);
    sqlite3_bind_int64(chunk, 5, static_cast<sqlite3_int64>(i));
    sqlite3_bind_text(chunk, 6, texts[i].data(), static_cast<int>(texts[i].size()), SQLITE_STATIC);
    sqlite3_bind_text(chunk, 7, "1700000000", -1, SQLITE_STATIC);
    check(sqlite3_step(chunk), db, "insert chunk");
    sqlite3_finalize(chunk);
    check(sqlite3_prepare_v2(db, iv.data(), static_cast<int>(iv.size()), &vec, nullptr), db, "p");
    sqlite3_bind_int64(vec, 1, static_cast<sqlite3_int64>(i));
    sqlite3_bind_blob(vec, 2, v.data(), static_cast<int>(v.size() * 4), SQLITE_STATIC);
    check(sqlite3_step(vec), db, "insert vector");
    sqlite3_finalize(vec);
  }
  const double t = seconds(t0);
  sqlite3_close(db);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir =
      argc > 1 ? fs::path(argv[1])
               : fs::temp_directory_path() / ("vell_bench_store_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::printf("SQLite %s, vectors of %d floats, %zu bytes of text per chunk, best of runs\n\n",
              sqlite3_libversion(), kDim, kTextBytes);
  std::printf("%8s %10s %12s %12s %12s %8s %8s\n", "chunks", "file MB", "step (ms)", "step+col(ms)",
              "open (ms)", "ratio", "ratio2");

  for (int n : {10000, 100000}) {
    const fs::path db = dir / ("load_" + std::to_string(n) + ".db");
    build_db(db, n);
    const int runs = n <= 10000 ? 15 : 7;
    std::size_t rows_step = 0, rows_touch = 0, rows_open = 0;
    step_only(db, true, rows_step);  // warm the page cache
    // Interleaved, so that a busy machine slows all three alike.
    double step = 1e30, touch = 1e30, open = 1e30;
    for (int r = 0; r < runs; ++r) {
      step = std::min(step, step_only(db, false, rows_step));
      touch = std::min(touch, step_only(db, true, rows_touch));
      open = std::min(open, open_store(db, rows_open));
    }
    if (rows_step != static_cast<std::size_t>(n) || rows_open != rows_step) {
      std::fprintf(stderr, "row counts differ: %zu %zu\n", rows_step, rows_open);
      return 1;
    }
    std::printf("%8d %10.1f %12.1f %12.1f %12.1f %8.2f %8.2f\n", n,
                static_cast<double>(fs::file_size(db)) / 1e6, step * 1e3, touch * 1e3, open * 1e3,
                open / step, open / touch);
    fs::remove(db);
    fs::remove(db.string() + "-wal");
    fs::remove(db.string() + "-shm");
  }
  std::printf("\nratio = open / step; ratio2 = open / (step + column access)\n\n");

  // Inserts: every chunk commits by itself, so the disk's sync sets the pace.
  {
    const int n = 2000;
    std::mt19937 rng(1);
    const std::vector<float> v(kDim, 0.25f);
    std::vector<std::string> texts;
    for (int i = 0; i < n; ++i) texts.push_back(text_of(rng));

    const fs::path plain_db = dir / "plain.db";
    {
      auto schema = vell::Store::open(plain_db.string(), vell::VellConfig{});
      if (!schema) return 1;
    }
    const double plain = plain_inserts(plain_db, texts, v);

    const fs::path db = dir / "insert.db";
    auto store = vell::Store::open(db.string(), vell::VellConfig{});
    if (!store) return 1;
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      vell::Chunk c;
      c.source_type = "text";
      c.file_path = "/home/user/docs/file.txt";
      c.chunk_index = i;
      c.content = texts[static_cast<std::size_t>(i)];
      c.ingested_at = "1700000000";
      if (auto st = store->insert_chunk(std::move(c), v); !st) {
        std::fprintf(stderr, "%s\n", st.error().c_str());
        return 1;
      }
    }
    const double t = seconds(t0);
    std::printf("insert_chunk:        %d chunks in %.2f s = %6.0f chunks/s (%.1f us each)\n", n, t,
                n / t, t / n * 1e6);
    std::printf("bare SQLite inserts: %d chunks in %.2f s = %6.0f chunks/s (%.1f us each)\n", n,
                plain, n / plain, plain / n * 1e6);
  }
  fs::remove_all(dir);
  return 0;
}
