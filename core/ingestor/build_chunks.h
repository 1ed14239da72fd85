// Turns the pieces of one file's text into Chunk records.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/chunk.h"

namespace vell {

// One chunk per piece, in order: id and chunk_index are the piece's position, page is
// empty, file_path is path_text(path), and the clock is read anew for every chunk.
std::vector<Chunk> build_chunks(std::vector<std::string> pieces, std::string_view source_type,
                                const std::filesystem::path& path);

}  // namespace vell
