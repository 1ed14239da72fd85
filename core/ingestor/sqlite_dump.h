// Reader for SQL dump files (SQLite, MySQL): a line filter, not a SQL parser.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/chunk.h"
#include "core/result.h"

namespace vell {

// The kept text of a dump: "## Table: {name}\n" for each CREATE TABLE line and the value
// list of each one-line INSERT INTO, with NULL written [NULL] and \' written ', trimmed.
std::string sql_dump_text(std::string_view text);

// Chunks of source type "sqlite_dump". The file must be UTF-8.
Result<std::vector<Chunk>> ingest_sql_dump(const std::filesystem::path& path,
                                           std::uint64_t chunk_size, std::uint64_t chunk_overlap);

}  // namespace vell
