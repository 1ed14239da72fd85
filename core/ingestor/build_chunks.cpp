/*
 * Wraps the text pieces of one source into numbered chunks that share a source type and a path
 * text converted once before the loop; no pieces give an empty vector.
 */
#include "core/ingestor/build_chunks.h"

#include "core/chunker.h"
#include "core/ingestor/path_text.h"

namespace vell {

std::vector<Chunk> build_chunks(std::vector<std::string> pieces, std::string_view source_type,
                                const std::filesystem::path& path) {
  std::vector<Chunk> chunks;
  chunks.reserve(pieces.size());
  const std::string file_path = path_text(path);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    Chunk c;
    c.id = static_cast<std::int64_t>(i);
    c.source_type = std::string(source_type);
    c.file_path = file_path;
    c.chunk_index = static_cast<std::int64_t>(i);
    // The vector was passed by value, so its strings can be moved out.
    c.content = std::move(pieces[i]);
    c.ingested_at = now_timestamp();
    chunks.push_back(std::move(c));
  }
  return chunks;
}

}  // namespace vell
