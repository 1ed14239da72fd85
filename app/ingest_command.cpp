// The ingest command: walk, read, embed everything once, then write under the lock.
#include <sys/stat.h>

#include <unordered_set>

#include "app/commands.h"
#include "app/dir_walk.h"
#include "core/embedder.h"
#include "core/ingestor/ingestor.h"
#include "core/ingestor/path_text.h"

namespace vell {
namespace {

bool extension_wanted(const std::string& ext, const std::vector<std::string>& wanted) {
  for (const std::string& entry : wanted)
    if (unicode_lowercase(entry) == ext) return true;
  return false;
}

}  // namespace

Result<Json> ingest_command(AppState& state, const std::string& path,
                            const std::optional<std::vector<std::string>>& extensions) {
  // A NUL byte would cut the path short and name another file.
  struct stat st {};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0)
    return fail("Path not found: " + path);

  std::uint64_t chunk_size = 0, chunk_overlap = 0;
  EmbedderConfig embedder_config;
  {
    std::lock_guard lock(state.mutex);
    chunk_size = state.config.vell.chunk_size;
    chunk_overlap = state.config.vell.chunk_overlap;
    embedder_config = state.config.embedder;
  }

  auto embedder = Embedder::create(std::move(embedder_config));
  if (!embedder) return std::move(embedder).take_error();

  std::vector<Chunk> run;
  if (S_ISDIR(st.st_mode)) {
    walk_files(path, [&](const std::filesystem::path& file) {
      const std::string ext = path_extension(file);
      if (extensions && !extension_wanted(ext, *extensions)) return;
      auto chunks = ingest_file(file, ext, chunk_size, chunk_overlap);
      if (!chunks) {
        write_error_line("[WARN] skipped " + path_text(file) + ": " + chunks.error());
        return;
      }
      for (Chunk& c : *chunks) run.push_back(std::move(c));
    });
  } else if (S_ISREG(st.st_mode)) {
    const std::filesystem::path file(path);
    auto chunks = ingest_file(file, path_extension(file), chunk_size, chunk_overlap);
    if (!chunks) return std::move(chunks).take_error();
    run = std::move(chunks).value();
  }
  // Anything else (a FIFO, a socket, a device) is indexed as nothing, as in a
  // folder: reading a FIFO would wait for a writer that never comes.

  std::size_t files_processed = 0;
  std::vector<std::vector<float>> vectors;
  if (!run.empty()) {
    std::unordered_set<std::string_view> files;
    for (const Chunk& c : run) files.insert(c.file_path);
    files_processed = files.size();
    std::vector<std::string> contents;
    contents.reserve(run.size());
    for (const Chunk& c : run) contents.push_back(c.content);
    auto embedded = embedder->embed_documents(contents);
    if (!embedded) return std::move(embedded).take_error();
    vectors = std::move(embedded).value();
  }

  {
    std::lock_guard lock(state.mutex);
    for (std::size_t i = 0; i < run.size(); ++i) {
      auto inserted = state.store.insert_chunk(std::move(run[i]), std::move(vectors[i]));
      if (!inserted) return std::move(inserted).take_error();
    }
  }

  Json summary = Json::object();
  summary["total_chunks"] = run.size();
  summary["files_processed"] = files_processed;
  return summary;
}

}  // namespace vell
