/*
 * Turns CSV text into plain text, each data record's fields joined by " | " and ended by a
 * newline. The reader moves one cursor forward through the text: each call consumes a record,
 * appends its kept fields to the caller's string and reports how many fields it saw. The first
 * call takes the header and keeps nothing; its count then sets the width that every later record
 * must match, or the whole conversion fails.
 */
#include "core/ingestor/csv.h"

#include <cstring>

namespace vell {
namespace {

bool is_special(char c) { return c == ',' || c == '\r' || c == '\n'; }

}  // namespace

// CRLF counts once, at its "\n"; a lone "\r" counts by itself.
void CsvReader::count_breaks(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' || (s[i] == '\r' && (i + 1 >= s.size() || s[i + 1] != '\n'))) ++line_;
  }
}

bool CsvReader::next(std::string& line, std::size_t keep, std::size_t& field_count) {
  const std::size_t n = text_.size();
  const char* s = text_.data();
  // Empty lines are no records.
  while (pos_ < n && (s[pos_] == '\r' || s[pos_] == '\n')) {
    if (s[pos_] == '\r' && pos_ + 1 < n && s[pos_ + 1] == '\n') ++pos_;
    ++pos_;
    ++line_;
  }
  if (pos_ >= n) return false;
  record_line_ = line_;
  record_byte_ = pos_;
  field_count = 0;
  for (;;) {
    // Fields past the limit are still parsed and counted, so the caller sees the true width.
    const bool kept = field_count < keep;
    if (kept && field_count > 0) line += " | ";
    ++field_count;
    // A quote opens quoting only as the field's first byte; in a"b it is plain text.
    if (pos_ < n && s[pos_] == '"') {
      ++pos_;
      for (;;) {
        const void* q = pos_ < n ? std::memchr(s + pos_, '"', n - pos_) : nullptr;
        const std::size_t end = q ? static_cast<std::size_t>(static_cast<const char*>(q) - s) : n;
        const std::string_view part(s + pos_, end - pos_);
        count_breaks(part);
        if (kept) line.append(part);
        pos_ = end;
        if (pos_ >= n) break;  // still open at the end of the input
        // A doubled quote stands for one: "a""b" gives a"b.
        if (pos_ + 1 < n && s[pos_ + 1] == '"') {
          if (kept) line.push_back('"');
          pos_ += 2;
          continue;
        }
        ++pos_;  // the closing quote; what follows it joins the field unquoted
        break;
      }
    }
    const std::size_t start = pos_;
    while (pos_ < n && !is_special(s[pos_])) ++pos_;
    if (kept) line.append(s + start, pos_ - start);
    if (pos_ >= n) return true;
    if (s[pos_] == ',') {
      // After a trailing comma the loop runs once more, so "a," has two fields.
      ++pos_;
      continue;
    }
    if (s[pos_] == '\r' && pos_ + 1 < n && s[pos_ + 1] == '\n') ++pos_;
    ++pos_;
    ++line_;
    return true;
  }
}

Result<std::string> csv_to_text(std::string_view text) {
  CsvReader reader(text);
  std::string out;
  std::size_t count = 0;
  // The header row is only counted: it fixes the field count and is not written.
  if (!reader.next(out, 0, count)) return std::string();
  const std::size_t header = count;
  out.reserve(text.size() + text.size() / 4);
  for (std::size_t record = 1;; ++record) {
    if (!reader.next(out, header, count)) break;
    if (count != header) {
      return fail("CSV error: record " + std::to_string(record) +
                  " (line: " + std::to_string(reader.record_line()) +
                  ", byte: " + std::to_string(reader.record_byte()) + "): found record with " +
                  std::to_string(count) + " fields, but the previous record has " +
                  std::to_string(header) + " fields");
    }
    out += '\n';
  }
  return out;
}

}  // namespace vell
