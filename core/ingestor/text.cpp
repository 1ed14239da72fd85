/*
 * Reads a text-like file and cuts it into chunks, and maps file extensions to source type names.
 * ingest_text decodes the bytes first, because the HTML and Markdown converters work on the
 * decoded text, then trims and splits the result. The extension picks both the converter and the
 * source type stored in the chunks.
 */
#include "core/ingestor/text.h"

#include <utility>

#include "core/chunker.h"
#include "core/ingestor/decode.h"
#include "core/ingestor/file_bytes.h"
#include "core/ingestor/html.h"
#include "core/ingestor/markdown.h"
#include "core/ingestor/path_text.h"
#include "core/text.h"

namespace vell {

// The comparison is exact, so "PDF" or ".pdf" gives "unknown"; pass the extension in lower case
// and without its dot.
std::string source_type_for_extension(std::string_view ext) {
  if (ext == "md" || ext == "txt" || ext == "htm" || ext == "html") return "text";
  if (ext == "pdf") return "pdf";
  if (ext == "csv" || ext == "ods" || ext == "xlsx") return "spreadsheet";
  if (ext == "sql") return "sqlite_dump";
  if (ext == "mp3" || ext == "m4a" || ext == "ogg" || ext == "wav" || ext == "flac") return "audio";
  if (ext == "jpg" || ext == "png" || ext == "tif" || ext == "jpeg" || ext == "tiff" ||
      ext == "webp") {
    return "image";
  }
  if (ext == "mp4" || ext == "mkv" || ext == "mov" || ext == "avi") return "video";
  if (ext == "db" || ext == "sqlite" || ext == "sqlite3") return "sqlite";
  return "unknown";
}

Result<std::vector<Chunk>> ingest_text(const std::filesystem::path& path, std::uint64_t chunk_size,
                                       std::uint64_t chunk_overlap) {
  const std::string ext = path_extension(path);
  auto bytes = read_file_bytes(path);
  if (!bytes) return fail("Failed to read " + path_text(path) + ": " + bytes.error());
  std::string text = decode_text(std::move(bytes.value()));
  if (ext == "htm" || ext == "html") {
    text = html_to_text(text);
  } else if (ext == "md") {
    text = markdown_to_text(text);
  }
  // `body` is a view into `text`, so `text` must stay unchanged until chunk_text has run.
  const std::string_view body = trim(text);
  std::vector<Chunk> chunks;
  if (body.empty()) return chunks;

  const std::string source_type = source_type_for_extension(ext);
  const std::string file_path = path_text(path);
  // Taken once before the loop so that all chunks of one file carry the same time.
  const std::string ingested_at = now_timestamp();
  std::vector<std::string> pieces = chunk_text(body, chunk_size, chunk_overlap);
  chunks.reserve(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    Chunk c;
    c.id = 0;
    c.source_type = source_type;
    c.file_path = file_path;
    // Counts from 0 in the order of the pieces.
    c.chunk_index = static_cast<std::int64_t>(i);
    c.content = std::move(pieces[i]);
    c.ingested_at = ingested_at;
    chunks.push_back(std::move(c));
  }
  return chunks;
}

}  // namespace vell
