// Depth-first walk of a folder for the ingest command.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>

namespace vell {

// Calls `visit` for every regular file below `root`, depth first and pre-order,
// entries in the order the file system lists them. Symbolic links are followed,
// but a directory that is one of its own ancestors is never entered, so link
// cycles end. Entries that cannot be read are skipped silently. At most
// `max_open_dirs` directory handles are open at once: when another is needed,
// the oldest open directory's remaining entries are read into memory first.
void walk_files(const std::filesystem::path& root,
                const std::function<void(const std::filesystem::path&)>& visit,
                std::size_t max_open_dirs = 10);

}  // namespace vell
