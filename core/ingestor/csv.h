// The CSV reading that spreadsheet ingestion relies on: RFC 4180 quoting over text in
// memory, records ended by CR, LF or CR LF, empty lines skipped, no trimming.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vell {

class CsvReader {
 public:
  explicit CsvReader(std::string_view text) : text_(text) {}

  // Reads the next record and counts its fields; false at the end. The first `keep`
  // fields are appended to `line`, joined by " | "; the others are only counted, so a
  // record of millions of fields costs no more than its bytes.
  bool next(std::string& line, std::size_t keep, std::size_t& field_count);

  // Where the last record began: line from 1, byte offset from 0.
  std::size_t record_line() const { return record_line_; }
  std::size_t record_byte() const { return record_byte_; }

 private:
  void count_breaks(std::string_view s);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t record_line_ = 1;
  std::size_t record_byte_ = 0;
};

// The data records (the first record is the header, left out), fields joined by " | ",
// one "\n"-ended line each, not trimmed. A record whose field count differs from the
// header's fails with "CSV error: record {n} (line: {l}, byte: {b}): found record with {k}
// fields, but the previous record has {h} fields".
Result<std::string> csv_to_text(std::string_view text);

}  // namespace vell
