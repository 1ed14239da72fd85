// The chunk store: one SQLite database and an in-memory copy of every chunk and vector.
#pragma once

#include <span>
#include <sqlite3.h>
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

  // Assigns the id, writes the chunk and vector rows, then appends both in memory.
  Status insert_chunk(Chunk chunk, std::vector<float> vector);
  // Deletes every chunk and vector, in the file and in memory.
  Status clear();

  // Read by search, statistics and the emptiness test of `query`.
  std::vector<Chunk> chunks;
  VectorList vectors;
  VellConfig config;

 private:
  Store() = default;
  sqlite3* conn_ = nullptr;
};

}  // namespace vell
