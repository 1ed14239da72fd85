/*
 * Turns one file into chunks by looking its extension up in a fixed table and switching on the
 * route found. The text, spreadsheet, SQL dump, video and image routes leave the whole job to one
 * function and return its result. The PDF, audio and SQLite readers give back only text, so those
 * routes pass on a failure first and then build the chunks here under their own source type.
 */
#include "core/ingestor/ingestor.h"

#include <sys/stat.h>

#include <string>
#include <utility>

#include "core/chunker.h"
#include "core/ingestor/audio.h"
#include "core/ingestor/build_chunks.h"
#include "core/ingestor/path_text.h"
#include "core/ingestor/pdf.h"
#include "core/ingestor/spreadsheet.h"
#include "core/ingestor/sqlite_db.h"
#include "core/ingestor/sqlite_dump.h"
#include "core/ingestor/text.h"
#include "core/ingestor/video.h"
#include "core/text.h"

namespace vell {
namespace {

enum class Route { kNone, kText, kPdf, kSpreadsheet, kSqlDump, kAudio, kImage, kVideo, kSqlite };

struct RouteEntry {
  std::string_view ext;
  Route route;
};

// Keys carry no dot: "pdf" finds its row, while ".pdf" matches none and falls through to kNone.
constexpr RouteEntry kRoutes[] = {
    {"md", Route::kText},          {"txt", Route::kText},        {"htm", Route::kText},
    {"html", Route::kText},        {"pdf", Route::kPdf},         {"csv", Route::kSpreadsheet},
    {"xlsx", Route::kSpreadsheet}, {"ods", Route::kSpreadsheet}, {"sql", Route::kSqlDump},
    {"mp3", Route::kAudio},        {"m4a", Route::kAudio},       {"ogg", Route::kAudio},
    {"wav", Route::kAudio},        {"flac", Route::kAudio},      {"jpg", Route::kImage},
    {"jpeg", Route::kImage},       {"png", Route::kImage},       {"tif", Route::kImage},
    {"tiff", Route::kImage},       {"webp", Route::kImage},      {"mp4", Route::kVideo},
    {"mkv", Route::kVideo},        {"mov", Route::kVideo},       {"avi", Route::kVideo},
    {"db", Route::kSqlite},        {"sqlite", Route::kSqlite},   {"sqlite3", Route::kSqlite},
};

Route find_route(std::string_view ext) {
  for (const RouteEntry& e : kRoutes)
    if (e.ext == ext) return e.route;
  return Route::kNone;
}

}  // namespace

// Both paths return an error, so an image never yields chunks; stat only picks the message, and
// any stat failure takes the first one.
Error ingest_image(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail("Image file not found: " + path_text(path));
  return fail("OCR processing not yet implemented for file: " + path_text(path));
}

Result<std::vector<Chunk>> ingest_file(const std::filesystem::path& path, std::string_view ext,
                                       std::uint64_t chunk_size, std::uint64_t chunk_overlap) {
  switch (find_route(ext)) {
    case Route::kNone:
      return std::vector<Chunk>{};
    case Route::kText:
      return ingest_text(path, chunk_size, chunk_overlap);
    case Route::kSpreadsheet:
      return ingest_spreadsheet(path, chunk_size, chunk_overlap);
    case Route::kSqlDump:
      return ingest_sql_dump(path, chunk_size, chunk_overlap);
    case Route::kVideo:
      return ingest_video(path);
    case Route::kImage:
      return ingest_image(path);
    case Route::kPdf: {
      auto text = extract_pdf_text(path);
      if (!text) return std::move(text).take_error();
      return build_chunks(chunk_text(*text, chunk_size, chunk_overlap), source_type::kPdf, path);
    }
    case Route::kAudio: {
      auto text = extract_audio_metadata(path);
      if (!text) return std::move(text).take_error();
      // One chunk holding the whole tag text, never cut.
      std::vector<std::string> pieces;
      // Chunk size and overlap play no part on this route, unlike the PDF and SQLite ones.
      pieces.push_back(std::move(text).value());
      return build_chunks(std::move(pieces), source_type::kAudio, path);
    }
    case Route::kSqlite: {
      auto text = extract_sqlite_db_text(path);
      if (!text) return std::move(text).take_error();
      // The text is trimmed before it is cut, whereas PDF text goes to the chunker as extracted.
      return build_chunks(chunk_text(trim(*text), chunk_size, chunk_overlap), source_type::kSqlite,
                          path);
    }
  }
  // Each route returns inside the switch; a new one added without a case would end here as an
  // empty list, not an error.
  return std::vector<Chunk>{};
}

}  // namespace vell
