// Reading xlsx workbooks (Office Open XML SpreadsheetML packages) as text.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vell {

class XlsxWorkbook {
 public:
  // Opens the package and reads its workbook part, relationships and shared strings.
  static Result<XlsxWorkbook> open(const std::filesystem::path& path);

  XlsxWorkbook(XlsxWorkbook&&) noexcept;
  XlsxWorkbook& operator=(XlsxWorkbook&&) noexcept;
  ~XlsxWorkbook();

  // Sheet names in workbook order, hidden sheets and chart sheets included.
  const std::vector<std::string>& sheet_names() const;

  // The sheet's cell rectangle (from the first to the last row and the leftmost to the
  // rightmost column holding a value), one line per row: cells joined by " | ", then
  // "\n". Fails for a name that maps to no readable worksheet, or for content not
  // accepted.
  Result<std::string> sheet_text(std::string_view name) const;

  // Set once the parts read pass the inflate limit or the workbook's text passes the
  // expansion limit (both relative to the file's size); from then on every sheet fails
  // with this message.
  const std::string& limit_error() const;

 private:
  struct Impl;
  explicit XlsxWorkbook(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A number as the shortest decimal that reads back as the same double, never in
// exponent form ("3", "0.1", "45306.5").
std::string format_number(double value);

}  // namespace vell
