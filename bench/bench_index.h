// Benchmark indexes in the store's schema, written straight through SQLite in
// one transaction, and the kind of file system they live on.
#pragma once

#include <sqlite3.h>
#include <sys/vfs.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/store.h"
#include "core/store_sql.h"

namespace vell::bench {

// "--sizes 10000,100000": the index sizes a benchmark runs at.
inline std::vector<std::size_t> parse_sizes(const std::string& list) {
  std::vector<std::size_t> out;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::stoull(item));
  return out;
}

// The name of the file system holding `dir`, so that a figure taken on a
// memory-backed one is not mistaken for a disk's.
inline std::string file_system(const std::filesystem::path& dir) {
  struct statfs info {};
  if (statfs(dir.c_str(), &info) != 0) return "unknown";
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53:
      return "ext4";
    case 0x58465342:
      return "xfs";
    case 0x9123683E:
      return "btrfs";
    case 0x01021994:
      return "tmpfs (memory, not a disk)";
    case 0x794C7630:
      return "overlayfs";
    default: {
      char hex[32];
      std::snprintf(hex, sizeof hex, "type 0x%lx", static_cast<unsigned long>(info.f_type));
      return hex;
    }
  }
}

// About `bytes` of English-looking words.
inline std::string words(std::mt19937& rng, std::size_t bytes) {
  static const char* const kWords[] = {
      "library", "budget",  "winter", "archive", "meeting", "report",    "council", "reading",
      "light",   "members", "plans",  "design",  "photo",   "volunteer", "costs",   "grant"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  std::string s;
  s.reserve(bytes + 16);
  while (s.size() < bytes) {
    s += kWords[pick(rng)];
    s += (s.size() % 11 == 0) ? ". " : " ";
  }
  s.resize(bytes);
  return s;
}

// Exactly `bytes` of Japanese words (three bytes a character), spaces making
// up the last one or two bytes: the same length as `words` gives.
inline std::string japanese_words(std::mt19937& rng, std::size_t bytes) {
  static const char* const kWords[] = {
      "図書館",   "予算", "冬",   "記録", "会議", "報告書",       "議会", "読書",
      "光",       "会員", "計画", "設計", "写真", "ボランティア", "費用", "助成金",
      "について", "の",   "は",   "を",   "と",   "、",           "。"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  std::string s;
  s.reserve(bytes + 32);
  while (s.size() + 3 <= bytes) {
    const std::string_view w = kWords[pick(rng)];
    s += s.size() + w.size() <= bytes ? w : "の";
  }
  s.resize(bytes, ' ');
  return s;
}

enum class TextKind { kAscii, kJapanese };

// `chunks` rows of `text_bytes` of text and `dim` random floats, ten chunks
// per file path, ids 0 to chunks - 1. An existing complete file of that name is
// reused: the file is written under another name and renamed when committed.
inline bool build_index(const std::filesystem::path& db_path, std::size_t chunks,
                        std::size_t dim = 384, std::size_t text_bytes = 1000,
                        TextKind kind = TextKind::kAscii) {
  namespace fs = std::filesystem;
  if (fs::exists(db_path)) return true;
  const fs::path part = db_path.string() + ".part";
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(part.string() + suffix);
  if (!Store::open(part.string(), VellConfig{})) return false;  // the schema
  sqlite3* db = nullptr;
  bool ok = sqlite3_open(part.c_str(), &db) == SQLITE_OK &&
            sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* c = nullptr;
  sqlite3_stmt* e = nullptr;
  const auto& ic = store_sql::kInsertChunk;
  const auto& iv = store_sql::kInsertVector;
  ok = ok && sqlite3_prepare_v2(db, ic.data(), static_cast<int>(ic.size()), &c, nullptr) == 0 &&
       sqlite3_prepare_v2(db, iv.data(), static_cast<int>(iv.size()), &e, nullptr) == 0;
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  std::vector<float> v(dim);
  for (std::size_t i = 0; ok && i < chunks; ++i) {
    const std::string text =
        kind == TextKind::kJapanese ? japanese_words(rng, text_bytes) : words(rng, text_bytes);
    const std::string path = "/home/user/Documents/notes/file" + std::to_string(i / 10) + ".txt";
    sqlite3_bind_int64(c, 1, static_cast<sqlite3_int64>(i));
    sqlite3_bind_text(c, 2, "text", -1, SQLITE_STATIC);
    sqlite3_bind_text(c, 3, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_null(c, 4);
    sqlite3_bind_int64(c, 5, static_cast<sqlite3_int64>(i % 10));
    sqlite3_bind_text(c, 6, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(c, 7, "1765960000", -1, SQLITE_STATIC);
    ok = sqlite3_step(c) == SQLITE_DONE;
    sqlite3_reset(c);
    for (auto& x : v) x = normal(rng);
    sqlite3_bind_int64(e, 1, static_cast<sqlite3_int64>(i));
    sqlite3_bind_blob(e, 2, v.data(), static_cast<int>(v.size() * 4), SQLITE_TRANSIENT);
    ok = ok && sqlite3_step(e) == SQLITE_DONE;
    sqlite3_reset(e);
  }
  sqlite3_finalize(c);
  sqlite3_finalize(e);
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!ok) std::fprintf(stderr, "building %s: %s\n", part.c_str(), sqlite3_errmsg(db));
  sqlite3_close(db);  // the last connection: checkpoints and removes the journal
  if (!ok) return false;
  std::error_code ec;
  fs::rename(part, db_path, ec);
  return !ec;
}

inline void remove_index(const std::filesystem::path& db_path) {
  for (const char* suffix : {"", "-wal", "-shm"})
    std::filesystem::remove(db_path.string() + suffix);
}

}  // namespace vell::bench
