// Reader for spreadsheets: CSV files and xlsx workbooks (ODS is refused).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/chunk.h"
#include "core/result.h"

namespace vell {

// Chunks of source type "spreadsheet", chosen by the path's own extension: "csv" (data
// records, fields joined by " | "), "xlsx" or "xls" (extract_excel_text); "ods" and any
// other extension fail.
Result<std::vector<Chunk>> ingest_spreadsheet(const std::filesystem::path& path,
                                              std::uint64_t chunk_size,
                                              std::uint64_t chunk_overlap);

// The whole workbook as text: per sheet "## Sheet: {name}\n", its rows, then "\n";
// trimmed. A sheet that cannot be read contributes its heading only.
Result<std::string> extract_excel_text(const std::filesystem::path& path);

}  // namespace vell
