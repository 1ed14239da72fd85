// The chunk store: one SQLite database and an in-memory copy of every chunk and vector.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/chunk.h"
#include "core/config.h"
#include "core/result.h"
#include "core/vector_list.h"

namespace vell {

class Store {
 public:
  static Result<Store> open(std::string_view db_path, VellConfig config);

  Store(Store&& other) noexcept;
  Store& operator=(Store&& other) noexcept;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // How long a statement waits for a database that another connection holds.
  static constexpr std::chrono::milliseconds kBusyTimeout{5000};

  // Assigns the id, writes the chunk and vector rows, then appends both in
  // memory. `busy_wait` replaces kBusyTimeout for this call.
  Status insert_chunk(Chunk chunk, std::vector<float> vector,
                      std::chrono::milliseconds busy_wait = kBusyTimeout);
  // Whether the last insert failed because another connection held the
  // database past the wait: the same insert may succeed when tried again.
  bool locked_out() const { return locked_out_; }

  // Deletes every chunk and vector, in the file and in memory. `busy_wait`
  // replaces kBusyTimeout for this call: a caller that must answer at once
  // gives up sooner on a database that another connection holds.
  Status clear(std::chrono::milliseconds busy_wait = kBusyTimeout);

  // Read by search, statistics and the emptiness test of `query`.
  std::vector<Chunk> chunks;
  VectorList vectors;
  VellConfig config;

 private:
  Store() = default;
  Result<std::int64_t> choose_id();

  // The statements of an insert, prepared on the first insert and kept: only
  // the start-up store writes, and preparing them again for every chunk would
  // cost more than running them.
  enum Cached { kBegin, kMaxId, kInsertChunk, kCommit, kRollback, kInsertVector, kCachedCount };
  Result<sqlite3_stmt*> cached(Cached which);
  Status run_cached(Cached which);
  void finalize_cached() noexcept;

  sqlite3* conn_ = nullptr;
  sqlite3_stmt* cached_[kCachedCount] = {};
  // The id whose chunk row this store wrote but whose vector row failed; the
  // next insert reuses it so that the row is replaced, not left behind.
  std::optional<std::int64_t> orphan_id_;
  bool locked_out_ = false;
};

}  // namespace vell
