// The ingest command: walk, read, embed everything once, then write in slices under the lock.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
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

// An insert that meets a database another connection holds gives up after this
// wait; the run then lets the lock go and tries the same chunk again, for as
// long as the store's own busy timeout in all.
constexpr std::chrono::milliseconds kInsertBusyWait{20};

// Only the ending application stops a run, so no page shows this.
constexpr const char* kStopped = "Ingest stopped: the application is ending";

// Writes the run in order, taking the lock for one slice at a time so that the
// window's commands get their turn in between. Another run's writes wait for
// the whole of this one, so the ids stay consecutive from the store's count when
// the first slice begins. A reset between two slices has cleared what was
// written, and would have cleared the rest had it come after the last slice:
// the rest is not written.
Status write_run(AppState& state, std::vector<Chunk>& run, std::vector<std::vector<float>>& vectors,
                 const IngestSlices& slices, const std::stop_token& stop) {
  using Clock = std::chrono::steady_clock;
  std::lock_guard writes(state.ingest_writes);
  std::optional<std::uint64_t> resets;
  // Since when the chunk tried next has found the database held, when it has.
  bool locked = false;
  Clock::time_point locked_since{};
  std::size_t next = 0;
  do {
    if ((next > 0 || locked) && slices.between) slices.between();
    if (stop.stop_requested()) return fail(kStopped);
    std::lock_guard lock(state.mutex);
    if (!resets) resets = state.index_resets;
    if (state.index_resets != *resets) return {};
    const Clock::time_point until = Clock::now() + slices.max_time;
    const std::size_t end =
        std::min(run.size(), next + std::max<std::size_t>(1, slices.max_chunks));
    while (next < end) {
      // Copies: a chunk that finds the database held is tried again.
      auto inserted = state.store.insert_chunk(run[next], vectors[next], kInsertBusyWait);
      if (!inserted) {
        if (!state.store.locked_out()) return inserted;
        const Clock::time_point now = Clock::now();
        if (!locked) locked_since = now - kInsertBusyWait;
        locked = true;
        if (now - locked_since >= Store::kBusyTimeout) return inserted;
        break;
      }
      locked = false;
      run[next] = Chunk();
      std::vector<float>().swap(vectors[next]);
      ++next;
      if (Clock::now() >= until) break;
    }
  } while (next < run.size());
  return {};
}

}  // namespace

Result<Json> ingest_command(AppState& state, const std::string& path,
                            const std::optional<std::vector<std::string>>& extensions,
                            const IngestSlices& slices, std::stop_token ending) {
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
      if (ending.stop_requested()) return;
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

  if (ending.stop_requested()) return fail(kStopped);

  std::size_t files_processed = 0;
  std::vector<std::vector<float>> vectors;
  if (!run.empty()) {
    std::unordered_set<std::string_view> files;
    for (const Chunk& c : run) files.insert(c.file_path);
    files_processed = files.size();
    std::vector<std::string> contents;
    contents.reserve(run.size());
    for (const Chunk& c : run) contents.push_back(c.content);
    auto embedded = embedder->embed_documents(contents, ending);
    if (ending.stop_requested()) return fail(kStopped);
    if (!embedded) return std::move(embedded).take_error();
    vectors = std::move(embedded).value();
  }

  if (auto written = write_run(state, run, vectors, slices, ending); !written)
    return std::move(written).take_error();

  Json summary = Json::object();
  summary["total_chunks"] = run.size();
  summary["files_processed"] = files_processed;
  return summary;
}

}  // namespace vell
