// One piece of indexed text, mirroring one row of table `chunks`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vell {

struct Chunk {
  std::int64_t id = 0;
  std::string source_type;
  std::string file_path;
  std::optional<std::int32_t> page;
  std::int64_t chunk_index = 0;
  std::string content;
  std::string ingested_at;
};

}  // namespace vell
