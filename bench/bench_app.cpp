// Where the time of the task commands goes, on an encoder the size of
// all-MiniLM-L6-v2 (random weights, generated into the build tree on first run)
// with the real bert-base-uncased vocabulary:
//  1. a `chat` call before its request leaves for the chat server, over indexes
//     of 10,000, 100,000 and 1,000,000 chunks: model load, store open, question
//     embedding, search; against SQLite stepping the load query plus the
//     embedding and the search;
//  2. `ingest` over about 2,000 text files: walk and read, embedding, inserts.
//
// Usage: bench_app [DIR] [--sizes N,N] [--keep] [--no-ingest]
//   DIR     where the indexes and the corpus go (default: under the system's
//           temporary directory); --keep leaves the indexes there for the next run
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/dir_walk.h"
#include "bench/bench_index.h"
#include "bench/heap.h"
#include "bench/minilm_model.h"
#include "core/embedder.h"
#include "core/ingestor/ingestor.h"
#include "core/ingestor/path_text.h"
#include "core/llm.h"
#include "core/search.h"
#include "core/store.h"
#include "core/store_sql.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Seconds as a double from a steady clock, so a change of the system time does not distort a
// measurement.
double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// SQLite alone stepping the store's load query over the whole file: the
// floor under a store open.
double step_load_query(const fs::path& db_path) {
  const auto t0 = Clock::now();
  sqlite3* db = nullptr;
  sqlite3_open_v2(
      db_path.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_stmt* s = nullptr;
  const auto& q = vell::store_sql::kLoad;
  // The query's length is passed explicitly, so SQLite does not depend on a terminator to find its
  // end.
  sqlite3_prepare_v2(db, q.data(), static_cast<int>(q.size()), &s, nullptr);
  // The rows are stepped and dropped without reading a column, which leaves only SQLite's own work
  // in the figure.
  while (sqlite3_step(s) == SQLITE_ROW) {
  }
  sqlite3_finalize(s);
  // Taken before the close, so the figure covers open, prepare, step and finalize but not closing
  // the database.
  const double t = since(t0);
  sqlite3_close(db);
  return t;
}

// Sorts its own copy, so the caller's samples keep their order. The list must not be empty; for an
// odd count the result is the true middle, such as index 2 of 5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Measures each index size in turn and prints one table row for it. Slots 0 to 4 of the samples
// hold the steps of a chat call in the order they run, and slot 5 holds the bare SQLite pass that
// they are compared with. An index that cannot be built ends this part, but main still goes on to
// the ingest part.
void chat_path(const vell::EmbedderConfig& embedder_config, const fs::path& work,
               const std::vector<std::size_t>& sizes, bool keep) {
  std::printf("\n1. chat: time before the request leaves, by step (medians)\n");
  std::printf("%9s %11s %10s %11s %11s %10s %11s | %11s %7s\n", "chunks", "model load",
              "llm client", "store open", "embed query", "search", "total", "SQLite step", "ratio");
  for (std::size_t n : sizes) {
    const fs::path db = work / ("index-" + std::to_string(n) + ".db");
    if (!vell::bench::build_index(db, n)) {
      std::printf("could not build the index\n");
      return;
    }
    vell::VellConfig vell_config;
    vell_config.db_path = db.string();
    vell_config.top_k = 5;
    vell_config.score_threshold = 0.0f;
    // The result is dropped on purpose. Without this pass the first timed run could pay for disk
    // reads that later runs find in memory.
    step_load_query(db);  // warms the page cache
    // Both counts are odd, so the median is one of the measured values. The largest index gets
    // fewer runs because each one takes longer.
    const int runs = n >= 1000000 ? 3 : 5;
    std::vector<double> t[6];
    for (int r = 0; r < runs; ++r) {
      auto t0 = Clock::now();
      auto embedder = vell::Embedder::create(embedder_config);
      t[0].push_back(since(t0));
      t0 = Clock::now();
      auto llm = vell::LlmClient::create({"http://127.0.0.1:9/v1", "m", "k"});
      t[1].push_back(since(t0));
      {  // the store is dropped before the SQLite figure is taken
        t0 = Clock::now();
        auto store = vell::Store::open(vell_config.db_path, vell_config);
        t[2].push_back(since(t0));
        t0 = Clock::now();
        auto q = embedder->embed_query("What did the committee decide about the library budget?");
        t[3].push_back(since(t0));
        t0 = Clock::now();
        auto hits = vell::Retriever(vell_config, *store).search(*q);
        t[4].push_back(since(t0));
        if (!embedder || !store || !q || hits.empty()) std::printf("unexpected failure\n");
      }
      // Runs once per round, next to the steps it is compared with, so both sides meet similar
      // machine conditions.
      t[5].push_back(step_load_query(db));
    }
    double med[6];
    for (int k = 0; k < 6; ++k) med[k] = median(t[k]);
    const double total = med[0] + med[1] + med[2] + med[3] + med[4];
    // The floor keeps the embedding and the search, which a chat call needs however fast the store
    // opens. Model load and client creation count only in the total. With SQLite at 85 ms,
    // embedding at 10 ms and search at 5 ms the floor is 100 ms, so a total of 150 ms prints 1.50.
    const double floor = med[5] + med[3] + med[4];
    std::printf("%9zu %8.1f ms %7.3f ms %8.1f ms %8.1f ms %7.2f ms %8.1f ms | %8.1f ms %7.2f\n", n,
                med[0] * 1e3, med[1] * 1e3, med[2] * 1e3, med[3] * 1e3, med[4] * 1e3, total * 1e3,
                med[5] * 1e3, total / floor);
    // Removed before the next size is built, so without --keep the indexes do not pile up on disk.
    if (!keep) vell::bench::remove_index(db);
  }
  std::printf(
      "ratio = total / (SQLite step + embed query + search); the goal at 100,000 chunks is at "
      "most 1.5\n");
}

// Writes a corpus, then times the stages one after another over the whole of it: all files are
// chunked before the first embedding, and all embeddings are done before the first insert. This
// gives each stage its own figure, at the price of holding all chunks and vectors in memory.
void ingest_path(const vell::EmbedderConfig& embedder_config, const fs::path& work) {
  const fs::path corpus = work / "corpus";
  // Clears what an interrupted earlier run may have left in the same directory, which the walk
  // would otherwise count.
  fs::remove_all(corpus);
  // The fixed seed repeats the same random sequence on each run, so that results can be compared.
  std::mt19937 rng(11);
  std::uniform_int_distribution<std::size_t> len(300, 3000);
  std::size_t bytes = 0;
  for (int i = 0; i < 2000; ++i) {
    // Spreads the files over 40 directories of 50 each; file 41, for example, becomes d1/f41.txt.
    const fs::path dir = corpus / ("d" + std::to_string(i % 40));
    fs::create_directories(dir);
    const std::string text = vell::bench::words(rng, len(rng));
    bytes += text.size();
    std::ofstream(dir / ("f" + std::to_string(i) + ".txt")) << text;
  }
  const std::uint64_t chunk_size = 500, overlap = 50;

  auto t0 = Clock::now();
  auto embedder = vell::Embedder::create(embedder_config);
  const double load = since(t0);

  t0 = Clock::now();
  std::vector<vell::Chunk> run;
  vell::walk_files(corpus, [&](const fs::path& file) {
    // A file that cannot be chunked is left out and the walk goes on.
    auto chunks = vell::ingest_file(file, vell::path_extension(file), chunk_size, overlap);
    if (chunks)
      for (auto& c : *chunks) run.push_back(std::move(c));
  });
  const double walk = since(t0);

  std::vector<std::string> contents;
  // Copied because the chunks keep their own text for the insert loop. The copying lies between
  // two timers and counts towards no stage.
  for (const auto& c : run) contents.push_back(c.content);
  t0 = Clock::now();
  auto vectors = embedder->embed_documents(contents);
  const double embed = since(t0);
  if (!vectors) {
    std::printf("embedding failed: %s\n", vectors.error().c_str());
    return;
  }

  const fs::path db = work / "ingest.db";
  // Starts from an empty database, since rows from an earlier run in the same directory would
  // change the insert figure.
  fs::remove(db);
  auto store = vell::Store::open(db.string(), {});
  t0 = Clock::now();
  // Each chunk and its vector are moved into the store, so neither list may be read for content
  // afterwards. The first failed insert ends the loop.
  for (std::size_t i = 0; i < run.size(); ++i)
    if (!store->insert_chunk(std::move(run[i]), std::move((*vectors)[i]))) break;
  const double insert = since(t0);

  // Opening the store is not part of the sum, because the insert timer starts after it.
  const double total = load + walk + embed + insert;
  const double n = static_cast<double>(contents.size());
  std::printf("\n2. ingest: 2,000 text files, %.1f MB, %zu chunks of up to %llu characters\n",
              static_cast<double>(bytes) / 1e6, contents.size(),
              static_cast<unsigned long long>(chunk_size));
  std::printf("   model load     %8.2f s\n", load);
  // Every rate divides by the same chunk count, so the stages compare directly: 10,000 chunks in 2
  // s print as 5,000 chunks/s.
  std::printf("   walk and read  %8.2f s  %10.0f chunks/s\n", walk, n / walk);
  std::printf("   embedding      %8.2f s  %10.0f chunks/s\n", embed, n / embed);
  std::printf("   insert loop    %8.2f s  %10.0f chunks/s\n", insert, n / insert);
  std::printf("   total          %8.2f s  %10.0f chunks/s\n", total, n / total);
  fs::remove_all(corpus);
}

}  // namespace

int main(int argc, char** argv) {
  vell::bench::start_heap_as_the_application(argv);
  std::vector<std::size_t> sizes = {10000, 100000, 1000000};
  // The process id keeps the default directories of simultaneous runs apart.
  fs::path work = fs::temp_directory_path() / ("bench-app-" + std::to_string(getpid()));
  bool keep = false, own_dir = true, ingest = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // As the last argument, --sizes has no value to take; it then falls through to the usage
    // message and exit code 2.
    if (arg == "--sizes" && i + 1 < argc) {
      sizes = vell::bench::parse_sizes(argv[++i]);
    } else if (arg == "--keep") {
      keep = true;
    } else if (arg == "--no-ingest") {
      ingest = false;
    } else if (!arg.empty() && arg[0] != '-') {
      work = arg;
      // Marks the directory as the caller's, which keeps the final clean-up from deleting it with
      // everything else it holds.
      own_dir = false;
    } else {
      std::fprintf(stderr, "usage: bench_app [DIR] [--sizes N,N] [--keep] [--no-ingest]\n");
      return 2;
    }
  }
  const auto minilm = vell::bench::minilm_embedder_config();
  if (!minilm) return 1;
  const vell::EmbedderConfig& config = *minilm;

  fs::create_directories(work);
  std::printf("logical processors: %u; indexes in %s on %s\n", std::thread::hardware_concurrency(),
              work.c_str(), vell::bench::file_system(work).c_str());
  chat_path(config, work, sizes, keep);
  if (ingest) ingest_path(config, work);
  // Deletes the whole directory only when this run chose it and --keep was not given.
  if (own_dir && !keep) fs::remove_all(work);
  return 0;
}
