// The chunk store against SQLite alone, in the same run on the same files:
//  1. Store::open at each size against SQLite's own stepping of the same load
//     query (open the connection, prepare, step every row), and against the
//     least a load that keeps the rows in memory costs (stepping plus copying
//     the columns into two blocks);
//     The same open over Japanese text of the same bytes, and the UTF-8 check
//     that the load runs over every text, on one core;
//  2. Store::insert_chunk per second on the given directory, against the same
//     two statements on a bare connection.
//
// Usage: bench_store [DIR] [--sizes 100000,1000000] [--inserts N] [--keep]
//   DIR      where the databases go (default: a directory under the system's
//            temporary directory); inserts should be measured on a disk
//   --keep   leave the built indexes in DIR and reuse them in the next run
//   --sizes 0 or --inserts 0 skips that part
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_index.h"
#include "bench/heap.h"
#include "core/store.h"
#include "core/store_sql.h"
#include "core/text.h"
#include "core/vector_list.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDim = 384;
constexpr std::size_t kTextBytes = 1000;
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

double seconds(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// A connection with the store's flags, the load query prepared and stepped
// to its end; `row` is called with each row and its index. The time of all
// of it.
template <class Row>
double step_load(const fs::path& path, std::size_t& rows, Row&& row) {
  const auto t0 = Clock::now();
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, kOpenFlags, nullptr), db, "open");
  sqlite3_stmt* s = nullptr;
  const auto& q = vell::store_sql::kLoad;
  check(sqlite3_prepare_v2(db, q.data(), static_cast<int>(q.size()), &s, nullptr), db, "prepare");
  rows = 0;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) row(s, rows++);
  check(rc, db, "step");
  sqlite3_finalize(s);
  const double t = seconds(t0);
  sqlite3_close(db);
  return t;
}

// SQLite alone: rows are counted, no column is read.
double step_only(const fs::path& path, std::size_t& rows) {
  return step_load(path, rows, [](sqlite3_stmt*, std::size_t) {});
}

// Drops the file's pages from the page cache and reads it once in full, so
// that every file measured is cached alike: how SQLite happened to write a
// file (small pages in the cache) or an earlier eviction otherwise changes the
// stepping by a quarter.
void cache_alike(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::exit(1);
  ::fdatasync(fd);  // dirty pages would stay
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  std::vector<char> buf(1 << 20);
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);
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
  return t;  // dropping the store (freeing the lists) is not part of the open
}

// The least any load that keeps the rows in memory can cost: SQLite's
// stepping plus copying every column into two blocks taken from the heap once
// (the texts back to back, the vectors in one array), with no check, no
// per-row allocation and no row object. The store's own open is measured
// against this as well as against the bare stepping.
double copy_floor(const fs::path& path, std::size_t n, std::size_t& rows) {
  const auto t0 = Clock::now();
  const std::size_t text_cap = n * (kTextBytes + 256);
  // Not value-initialised: the copy is the first write, as in a load.
  const std::unique_ptr<char[]> texts(new char[text_cap]);
  const std::unique_ptr<float[]> vectors(new float[n * kDim]);
  const std::unique_ptr<std::int64_t[]> ids(new std::int64_t[n]);
  std::size_t used = 0;
  step_load(path, rows, [&](sqlite3_stmt* s, std::size_t row) {
    if (row >= n) std::exit(1);
    ids[row] = sqlite3_column_int64(s, 0);
    for (int col : {1, 2, 5, 6}) {
      const auto* p = sqlite3_column_text(s, col);
      const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(s, col));
      if (used + bytes > text_cap) std::exit(1);
      std::memcpy(texts.get() + used, p, bytes);
      used += bytes;
    }
    const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(s, 7));
    std::memcpy(vectors.get() + row * kDim, sqlite3_column_blob(s, 7),
                std::min(bytes, kDim * sizeof(float)));
  });
  return seconds(t0);
}

// The page faults alone: new memory from the system, as much as a load of `n`
// rows fills, written once: the texts in ordinary pages (as the heap gives
// them), the vectors in a block like the store's. Where a page fault is dear
// this, not the stepping, is most of what a load adds to SQLite's own time.
double fresh_memory(std::size_t n) {
  const auto t0 = Clock::now();
  const std::size_t text_bytes = n * (kTextBytes + 64);
  void* texts =
      mmap(nullptr, text_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (texts == MAP_FAILED) std::exit(1);
  std::memset(texts, 1, text_bytes);
  const std::size_t vector_bytes = n * kDim * sizeof(float);
  void* block = vell::allocate_block(vector_bytes);
  std::memset(block, 1, vector_bytes);
  const double t = seconds(t0);
  munmap(texts, text_bytes);
  vell::free_block(block, vector_bytes);
  return t;
}

// Bytes per second of `check` over `texts`, one call per text as a load makes
// them, on one core; the best of several passes.
template <class Check>
double check_rate(const std::vector<std::string>& texts, Check&& check) {
  std::size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();
  double best = 1e30;
  for (int pass = 0; pass < 9; ++pass) {
    std::size_t valid = 0;
    const auto t0 = Clock::now();
    for (int rep = 0; rep < 20; ++rep)
      for (const auto& t : texts) valid += check(t) ? 1 : 0;
    best = std::min(best, seconds(t0) / 20);
    if (valid != 20 * texts.size()) std::exit(1);
  }
  return static_cast<double>(bytes) / best;
}

void check_figures() {
  std::mt19937 rng(3);
  std::vector<std::string> ja, ascii;
  for (int i = 0; i < 1000; ++i) {  // 1 MB of each, as a load hands them over
    ja.push_back(vell::bench::japanese_words(rng, kTextBytes));
    ascii.push_back(vell::bench::words(rng, kTextBytes));
  }
  const auto fast = [](const std::string& t) { return vell::is_valid_utf8(t); };
  const auto scalar = [](const std::string& t) { return vell::is_valid_utf8_scalar(t); };
  std::printf("UTF-8 check on one core, %zu-byte texts (GB/s):\n", kTextBytes);
  std::printf("%14s %10s %10s\n", "", "Japanese", "ASCII");
  std::printf("%14s %10.2f %10.2f\n", "is_valid_utf8", check_rate(ja, fast) / 1e9,
              check_rate(ascii, fast) / 1e9);
  std::printf("%14s %10.2f %10.2f\n", "byte by byte", check_rate(ja, scalar) / 1e9,
              check_rate(ascii, scalar) / 1e9);
  std::printf("the goal for is_valid_utf8 on Japanese text is at least 5 GB/s\n\n");
}

void open_figures(const fs::path& dir, const std::vector<std::size_t>& sizes, bool keep) {
  std::vector<std::array<double, 3>> ja_rows;  // chunks, ASCII open, Japanese open
  std::printf(
      "1. Store::open against SQLite stepping the load query (best of runs, interleaved)\n");
  std::printf("%10s %10s %12s %12s %8s %14s %11s %8s\n", "chunks", "file MB", "step (ms)",
              "open (ms)", "ratio", "fresh mem (ms)", "floor (ms)", "floor/x");
  for (std::size_t n : sizes) {
    if (n == 0) continue;  // nothing to load, and no memory to map for it
    const fs::path db = dir / ("index-" + std::to_string(n) + ".db");
    const auto t0 = Clock::now();
    const fs::path db_ja = dir / ("index-ja-" + std::to_string(n) + ".db");
    if (!vell::bench::build_index(db, n, kDim, kTextBytes) ||
        !vell::bench::build_index(db_ja, n, kDim, kTextBytes, vell::bench::TextKind::kJapanese))
      std::exit(1);
    const double built = seconds(t0);
    std::size_t rows_step = 0, rows_open = 0;
    cache_alike(db);
    cache_alike(db_ja);
    const int runs = n >= 1000000 ? 3 : n >= 100000 ? 7 : 15;
    double step = 1e30, open = 1e30, fresh = 1e30, floor = 1e30, open_ja = 1e30;
    std::size_t rows_floor = 0, rows_ja = 0;
    for (int r = 0; r < runs; ++r) {
      step = std::min(step, step_only(db, rows_step));
      // The two opens take turns at going first: the second gets the memory
      // the first just freed, which the system no longer has to provide.
      for (int k = 0; k < 2; ++k) {
        if ((r + k) % 2 == 0) {
          open = std::min(open, open_store(db, rows_open));
        } else {
          open_ja = std::min(open_ja, open_store(db_ja, rows_ja));
        }
      }
      fresh = std::min(fresh, fresh_memory(n));
      floor = std::min(floor, copy_floor(db, n, rows_floor));
    }
    if (rows_step != n || rows_open != n || rows_floor != n || rows_ja != n) {
      std::fprintf(stderr, "row counts differ: %zu stepped, %zu loaded\n", rows_step, rows_open);
      std::exit(1);
    }
    std::printf("%10zu %10.1f %12.1f %12.1f %8.2f %14.1f %11.1f %8.2f%s\n", n,
                static_cast<double>(fs::file_size(db)) / 1e6, step * 1e3, open * 1e3, open / step,
                fresh * 1e3, floor * 1e3, floor / step,
                built > 1 ? "   (index built for this run)" : "");
    ja_rows.push_back({static_cast<double>(n), open, open_ja});
    if (!keep) {
      vell::bench::remove_index(db);
      vell::bench::remove_index(db_ja);
    }
  }
  std::printf(
      "ratio = open / step; the goal is at most 1.3. fresh mem = as much new memory as the "
      "load fills (texts in small pages, vectors in the store's block), written once. floor = "
      "step plus copying every column into two blocks from the heap, unchecked: the least a "
      "load that keeps the rows in memory costs (floor/x = floor / step). Each file is read "
      "once in full into a cleared page cache before it is measured\n\n");
  if (ja_rows.empty()) return;
  std::printf("Store::open over Japanese text against ASCII text of the same bytes\n");
  std::printf("%10s %16s %19s %8s\n", "chunks", "ASCII open (ms)", "Japanese open (ms)", "ratio");
  for (const auto& [n, ascii, ja] : ja_rows)
    std::printf("%10.0f %16.1f %19.1f %8.3f\n", n, ascii * 1e3, ja * 1e3, ja / ascii);
  std::printf("ratio = Japanese / ASCII; the goal is at most 1.05\n");
  check_figures();
}

// The two statements of an insert on a bare connection, prepared once, each
// committing by itself, with the given flushing.
double plain_inserts(const fs::path& path, const std::vector<std::string>& texts,
                     const std::vector<float>& v, const char* synchronous) {
  vell::bench::remove_index(path);
  { (void)vell::Store::open(path.string(), vell::VellConfig{}); }  // the schema
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, kOpenFlags, nullptr), db, "open");
  check(sqlite3_exec(db, synchronous, nullptr, nullptr, nullptr), db, "pragma");
  const auto& ic = vell::store_sql::kInsertChunk;
  const auto& iv = vell::store_sql::kInsertVector;
  sqlite3_stmt* chunk = nullptr;
  sqlite3_stmt* vec = nullptr;
  check(sqlite3_prepare_v2(db, ic.data(), static_cast<int>(ic.size()), &chunk, nullptr), db, "p");
  check(sqlite3_prepare_v2(db, iv.data(), static_cast<int>(iv.size()), &vec, nullptr), db, "p");
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    sqlite3_bind_int64(chunk, 1, static_cast<sqlite3_int64>(i));
    sqlite3_bind_text(chunk, 2, "text", -1, SQLITE_STATIC);
    sqlite3_bind_text(chunk, 3, "/home/user/Documents/notes/file.txt", -1, SQLITE_STATIC);
    sqlite3_bind_null(chunk, 4);
    sqlite3_bind_int64(chunk, 5, static_cast<sqlite3_int64>(i));
    sqlite3_bind_text(chunk, 6, texts[i].data(), static_cast<int>(texts[i].size()), SQLITE_STATIC);
    sqlite3_bind_text(chunk, 7, "1765960000", -1, SQLITE_STATIC);
    check(sqlite3_step(chunk), db, "insert chunk");
    sqlite3_reset(chunk);
    sqlite3_bind_int64(vec, 1, static_cast<sqlite3_int64>(i));
    sqlite3_bind_blob(vec, 2, v.data(), static_cast<int>(v.size() * 4), SQLITE_STATIC);
    check(sqlite3_step(vec), db, "insert vector");
    sqlite3_reset(vec);
  }
  const double t = seconds(t0);
  sqlite3_finalize(chunk);
  sqlite3_finalize(vec);
  sqlite3_close(db);
  vell::bench::remove_index(path);
  return t;
}

void insert_figures(const fs::path& dir, std::size_t n) {
  std::printf("2. inserts, each statement committing by itself\n");
  std::mt19937 rng(1);
  const std::vector<float> v(kDim, 0.25f);
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < n; ++i) texts.push_back(vell::bench::words(rng, kTextBytes));

  const fs::path db = dir / "insert.db";
  vell::bench::remove_index(db);
  double t = 0;
  {
    auto store = vell::Store::open(db.string(), vell::VellConfig{});
    if (!store) std::exit(1);
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < n; ++i) {
      vell::Chunk c;
      c.source_type = "text";
      c.file_path = "/home/user/Documents/notes/file.txt";
      c.chunk_index = static_cast<std::int64_t>(i);
      c.content = texts[i];
      c.ingested_at = "1765960000";
      if (auto st = store->insert_chunk(std::move(c), v); !st) {
        std::fprintf(stderr, "%s\n", st.error().c_str());
        std::exit(1);
      }
    }
    t = seconds(t0);
  }
  vell::bench::remove_index(db);
  auto line = [](const char* what, std::size_t count, double s) {
    std::printf("%-42s %7zu chunks in %7.2f s = %8.0f chunks/s (%7.1f us each)\n", what, count, s,
                static_cast<double>(count) / s, s / static_cast<double>(count) * 1e6);
  };
  line("Store::insert_chunk", n, t);
  line("bare SQLite, WAL, synchronous=NORMAL", n,
       plain_inserts(dir / "plain.db", texts, v, "PRAGMA synchronous=NORMAL"));
  // SQLite's default: a flush of the journal at every commit.
  const std::size_t few = std::min<std::size_t>(n, 300);
  texts.resize(few);
  line("bare SQLite, WAL, synchronous=FULL", few,
       plain_inserts(dir / "plain.db", texts, v, "PRAGMA synchronous=FULL"));
  std::printf("the goal for Store::insert_chunk is at least 20,000 chunks/s on a disk\n");
}

}  // namespace

int main(int argc, char** argv) {
  vell::bench::start_heap_as_the_application(argv);
  fs::path dir = fs::temp_directory_path() / ("vell_bench_store_" + std::to_string(::getpid()));
  std::vector<std::size_t> sizes = {100000, 1000000};
  std::size_t inserts = 20000;
  bool keep = false;
  bool own_dir = true;  // only a directory of its own is removed at the end
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--sizes" && i + 1 < argc) {
      sizes = vell::bench::parse_sizes(argv[++i]);
    } else if (arg == "--inserts" && i + 1 < argc) {
      inserts = std::stoull(argv[++i]);
    } else if (arg == "--keep") {
      keep = true;
    } else if (!arg.empty() && arg[0] != '-') {
      dir = arg;
      own_dir = false;
    } else {
      std::fprintf(stderr, "usage: bench_store [DIR] [--sizes N,N] [--inserts N] [--keep]\n");
      return 2;
    }
  }
  fs::create_directories(dir);
  std::printf("SQLite %s; %zu floats and %zu bytes of text per chunk; %s on %s\n\n",
              sqlite3_libversion(), kDim, kTextBytes, dir.c_str(),
              vell::bench::file_system(dir).c_str());
  if (!sizes.empty()) open_figures(dir, sizes, keep);
  if (inserts > 0) insert_figures(dir, inserts);
  if (own_dir && !keep) fs::remove_all(dir);
  return 0;
}
