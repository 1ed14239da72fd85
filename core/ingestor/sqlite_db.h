// Text of a SQLite database file: every table, its columns and its rows.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"

namespace vell {

// The whole database as "## Table:" sections, untrimmed. The file is opened read-only.
Result<std::string> extract_sqlite_db_text(const std::filesystem::path& path);

}  // namespace vell
