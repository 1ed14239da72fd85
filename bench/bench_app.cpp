// Where the time of the task commands goes, on an encoder the size of
// all-MiniLM-L6-v2 (random weights, generated into the build tree on first run)
// with the real bert-base-uncased vocabulary:
//  1. a `chat` call before its request leaves for the chat server, over indexes
//     of 10,000 and 100,000 chunks: model load, store open, question embedding,
//     search;
//  2. `ingest` over about 2,000 text files: walk and read, embedding, inserts.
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
#include "bench/minilm_model.h"
#include "core/embedder.h"
#include "core/ingestor/ingestor.h"
#include "core/ingestor/path_text.h"
#include "core/llm.h"
#include "core/search.h"
#include "core/store.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

const char* const kWords[] = {"library", "budget",  "winter",    "archive", "meeting", "report",
                              "council", "reading", "light",     "members", "plans",   "design",
                              "photo",   "town",    "volunteer", "costs",   "grant",   "room"};

std::string paragraph(std::mt19937& rng, std::size_t chars) {
  std::string s;
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  while (s.size() < chars) {
    s += kWords[pick(rng)];
    s += (s.size() % 11 == 0) ? ". " : " ";
  }
  return s;
}

// An index written straight through SQLite in one transaction, in the store's schema.
bool build_index(const fs::path& db_path, std::size_t chunks, std::size_t dim) {
  fs::remove(db_path);
  auto store = vell::Store::open(db_path.string(), {});
  if (!store) return false;
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* c = nullptr;
  sqlite3_stmt* e = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO chunks (id, source_type, file_path, page, chunk_index, content, "
                     "ingested_at) VALUES (?1,'text',?2,NULL,0,?3,'1765960000')",
                     -1, &c, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO embeddings (chunk_id, vector) VALUES (?1, ?2)", -1, &e,
                     nullptr);
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  std::vector<float> v(dim);
  for (std::size_t i = 0; i < chunks; ++i) {
    const std::string text = paragraph(rng, 1000);
    const std::string path = "/docs/file" + std::to_string(i / 10) + ".txt";
    sqlite3_bind_int64(c, 1, static_cast<sqlite3_int64>(i));
    sqlite3_bind_text(c, 2, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(c, 3, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(c);
    sqlite3_reset(c);
    for (auto& x : v) x = normal(rng);
    sqlite3_bind_int64(e, 1, static_cast<sqlite3_int64>(i));
    sqlite3_bind_blob(e, 2, v.data(), static_cast<int>(v.size() * 4), SQLITE_TRANSIENT);
    sqlite3_step(e);
    sqlite3_reset(e);
  }
  sqlite3_finalize(c);
  sqlite3_finalize(e);
  const bool ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

void chat_path(const vell::EmbedderConfig& embedder_config, const fs::path& work) {
  std::printf("\n1. chat: time before the request leaves (median of 5 calls)\n");
  std::printf("%10s %12s %12s %12s %12s %12s %12s\n", "chunks", "model load", "llm client",
              "store open", "embed query", "search", "total");
  for (std::size_t n : {std::size_t{10000}, std::size_t{100000}}) {
    const fs::path db = work / ("index-" + std::to_string(n) + ".db");
    if (!build_index(db, n, 384)) {
      std::printf("could not build the index\n");
      return;
    }
    vell::VellConfig vell_config;
    vell_config.db_path = db.string();
    vell_config.top_k = 5;
    vell_config.score_threshold = 0.0f;
    std::vector<std::array<double, 5>> runs;
    for (int r = 0; r < 5; ++r) {
      std::array<double, 5> t{};
      auto t0 = Clock::now();
      auto embedder = vell::Embedder::create(embedder_config);
      t[0] = since(t0);
      t0 = Clock::now();
      auto llm = vell::LlmClient::create({"http://127.0.0.1:9/v1", "m", "k"});
      t[1] = since(t0);
      t0 = Clock::now();
      auto store = vell::Store::open(vell_config.db_path, vell_config);
      t[2] = since(t0);
      t0 = Clock::now();
      auto q = embedder->embed_query("What did the committee decide about the library budget?");
      t[3] = since(t0);
      t0 = Clock::now();
      auto hits = vell::Retriever(vell_config, *store).search(*q);
      t[4] = since(t0);
      if (!embedder || !store || !q || hits.empty()) std::printf("unexpected failure\n");
      runs.push_back(t);
    }
    std::array<double, 5> med{};
    for (int k = 0; k < 5; ++k) {
      std::vector<double> col;
      for (auto& r : runs) col.push_back(r[k]);
      std::nth_element(col.begin(), col.begin() + 2, col.end());
      med[k] = col[2];
    }
    const double total = med[0] + med[1] + med[2] + med[3] + med[4];
    std::printf("%10zu %9.1f ms %9.3f ms %9.1f ms %9.1f ms %9.2f ms %9.1f ms\n", n, med[0] * 1e3,
                med[1] * 1e3, med[2] * 1e3, med[3] * 1e3, med[4] * 1e3, total * 1e3);
    fs::remove(db);
    fs::remove(db.string() + "-wal");
    fs::remove(db.string() + "-shm");
  }
}

void ingest_path(const vell::EmbedderConfig& embedder_config, const fs::path& work) {
  const fs::path corpus = work / "corpus";
  fs::remove_all(corpus);
  std::mt19937 rng(11);
  std::uniform_int_distribution<std::size_t> len(300, 3000);
  std::size_t bytes = 0;
  for (int i = 0; i < 2000; ++i) {
    const fs::path dir = corpus / ("d" + std::to_string(i % 40));
    fs::create_directories(dir);
    const std::string text = paragraph(rng, len(rng));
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
    auto chunks = vell::ingest_file(file, vell::path_extension(file), chunk_size, overlap);
    if (chunks)
      for (auto& c : *chunks) run.push_back(std::move(c));
  });
  const double walk = since(t0);

  std::vector<std::string> contents;
  for (const auto& c : run) contents.push_back(c.content);
  t0 = Clock::now();
  auto vectors = embedder->embed_documents(contents);
  const double embed = since(t0);
  if (!vectors) {
    std::printf("embedding failed: %s\n", vectors.error().c_str());
    return;
  }

  const fs::path db = work / "ingest.db";
  fs::remove(db);
  auto store = vell::Store::open(db.string(), {});
  t0 = Clock::now();
  for (std::size_t i = 0; i < run.size(); ++i)
    if (!store->insert_chunk(std::move(run[i]), std::move((*vectors)[i]))) break;
  const double insert = since(t0);

  const double total = load + walk + embed + insert;
  const double n = static_cast<double>(contents.size());
  std::printf("\n2. ingest: 2,000 text files, %.1f MB, %zu chunks of up to %llu characters\n",
              static_cast<double>(bytes) / 1e6, contents.size(),
              static_cast<unsigned long long>(chunk_size));
  std::printf("   model load     %8.2f s\n", load);
  std::printf("   walk and read  %8.2f s  %10.0f chunks/s\n", walk, n / walk);
  std::printf("   embedding      %8.2f s  %10.0f chunks/s\n", embed, n / embed);
  std::printf("   insert loop    %8.2f s  %10.0f chunks/s\n", insert, n / insert);
  std::printf("   total          %8.2f s  %10.0f chunks/s\n", total, n / total);
  fs::remove_all(corpus);
}

}  // namespace

int main() {
  const auto minilm = vell::bench::minilm_embedder_config();
  if (!minilm) return 1;
  const vell::EmbedderConfig& config = *minilm;

  const fs::path work = fs::temp_directory_path() / ("bench-app-" + std::to_string(getpid()));
  fs::create_directories(work);
  std::printf("logical processors: %u\n", std::thread::hardware_concurrency());
  chat_path(config, work);
  ingest_path(config, work);
  fs::remove_all(work);
  return 0;
}
