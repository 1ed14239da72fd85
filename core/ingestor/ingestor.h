// Routing of one file to its reader by extension, and the source types ingestion writes.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/chunk.h"
#include "core/result.h"

namespace vell {

// The only values ingestion writes into Chunk::source_type.
namespace source_type {
inline constexpr std::string_view kText = "text";
inline constexpr std::string_view kPdf = "pdf";
inline constexpr std::string_view kSpreadsheet = "spreadsheet";
inline constexpr std::string_view kSqliteDump = "sqlite_dump";
inline constexpr std::string_view kSqlite = "sqlite";
inline constexpr std::string_view kAudio = "audio";
inline constexpr std::string_view kVideo = "video";
inline constexpr std::array<std::string_view, 7> kAll = {kText,   kPdf,   kSpreadsheet, kSqliteDump,
                                                         kSqlite, kAudio, kVideo};
}  // namespace source_type

// One file to chunks. `ext` is the already lower-cased extension, compared byte for
// byte; an extension without a reader gives an empty list. Reader errors pass unchanged.
Result<std::vector<Chunk>> ingest_file(const std::filesystem::path& path, std::string_view ext,
                                       std::uint64_t chunk_size, std::uint64_t chunk_overlap);

// Images are recognised but never read: there is no text recognition.
Error ingest_image(const std::filesystem::path& path);

}  // namespace vell
