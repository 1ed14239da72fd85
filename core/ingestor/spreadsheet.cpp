/*
 * Turns a spreadsheet into one trimmed text and cuts that into chunks. The path's extension alone
 * picks the reader, before any content is read. CSV bytes are decoded and then parsed into lines,
 * while workbooks are rendered sheet by sheet. Errors travel back as results, so chunking only
 * starts once a whole text exists.
 */
#include "core/ingestor/spreadsheet.h"

#include <system_error>
#include <utility>

#include "core/chunker.h"
#include "core/ingestor/build_chunks.h"
#include "core/ingestor/csv.h"
#include "core/ingestor/decode.h"
#include "core/ingestor/file_bytes.h"
#include "core/ingestor/path_text.h"
#include "core/ingestor/xlsx.h"
#include "core/text.h"

namespace vell {
namespace {

Result<std::string> read_csv_text(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return fail("Failed to read CSV file " + path_text(path) + ": " + bytes.error());
  const std::string text = decode_text(std::move(bytes.value()));
  auto lines = csv_to_text(text);
  if (!lines) return fail("Failed to read CSV record: " + lines.error());
  // Copied into a new string because the trimmed text must outlive lines.
  return std::string(trim(lines.value()));
}

}  // namespace

Result<std::string> extract_excel_text(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec) return fail("Excel file not found: " + path_text(path));
  // path_extension lower-cases, so "Book.XLSX" passes too. The check is repeated here because this
  // function can be called without ingest_spreadsheet; a "csv" path is then an unknown format.
  const std::string ext = path_extension(path);
  if (ext == "ods") return fail("ODS format not yet supported");
  if (ext != "xlsx" && ext != "xls") return fail("Unknown spreadsheet format: " + ext);
  auto book = XlsxWorkbook::open(path);
  if (!book) return fail("Failed to open Excel file: " + book.error());
  const std::vector<std::string> names = book->sheet_names();
  std::string text;
  for (const std::string& name : names) {
    // Written before the rows are read, which is why an unreadable sheet still shows its name: if
    // A holds "x\n" and B fails, the result is "## Sheet: A\nx\n\n## Sheet: B".
    text.append("## Sheet: ").append(name).append("\n");
    if (auto rows = book->sheet_text(name)) {
      text.append(rows.value());
    } else if (!book->limit_error().empty()) {
      // Past the limit the workbook is refused whole, not shown without the sheet.
      return fail("Failed to read Excel file: " + book->limit_error());
    }
    text.append("\n");
  }
  return std::string(trim(text));
}

Result<std::vector<Chunk>> ingest_spreadsheet(const std::filesystem::path& path,
                                              std::uint64_t chunk_size,
                                              std::uint64_t chunk_overlap) {
  const std::string ext = path_extension(path);
  // A placeholder success; each branch below either replaces it or returns.
  Result<std::string> text = std::string();
  if (ext == "csv") {
    text = read_csv_text(path);
  } else if (ext == "xlsx" || ext == "xls") {
    text = extract_excel_text(path);
  } else if (ext == "ods") {
    return fail("ODS format not yet supported");
  } else {
    return fail("Unknown spreadsheet format: " + ext);
  }
  // Must come before text.value() is used; the reader's message is passed on unchanged.
  if (!text) return std::move(text).take_error();
  return build_chunks(chunk_text(text.value(), chunk_size, chunk_overlap), "spreadsheet", path);
}

}  // namespace vell
