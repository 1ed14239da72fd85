// Reader for plain text, Markdown and HTML files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/chunk.h"
#include "core/result.h"

namespace vell {

// Reads, decodes (decode_text), converts Markdown ("md") and HTML ("htm", "html") to
// plain text, trims and cuts the file into chunks of source type "text". The extension
// comes from `path`. All chunks carry id 0 and one timestamp. An empty text gives no
// chunks. Fails only when the file cannot be read: "Failed to read {path}: {cause}".
Result<std::vector<Chunk>> ingest_text(const std::filesystem::path& path, std::uint64_t chunk_size,
                                       std::uint64_t chunk_overlap);

// Lower-case extension to the source type of its reader ("unknown" for anything else).
std::string source_type_for_extension(std::string_view ext);

}  // namespace vell
