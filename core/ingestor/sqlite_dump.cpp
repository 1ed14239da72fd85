/*
 * Turns a SQL dump into plain text and cuts that text into chunks. The dump is taken one physical
 * line at a time: filter_line decides from the first keyword whether a line becomes a table
 * heading, a row of values or nothing, and appends to one output string. No state passes from one
 * line to the next, so a row is kept only when INSERT INTO, VALUES and the brackets stand on the
 * same line. ingest_sql_dump checks for valid UTF-8 before the filter runs, since the helpers step
 * through the text by code point.
 */
#include "core/ingestor/sqlite_dump.h"

#include <utf8proc.h>

#include <system_error>

#include "core/chunker.h"
#include "core/ingestor/build_chunks.h"
#include "core/ingestor/file_bytes.h"
#include "core/ingestor/path_text.h"
#include "core/text.h"

namespace vell {
namespace {

// Full Unicode upper-casing of the start of `line`, enough code points to compare a
// keyword prefix of `limit` characters (each code point gives at least one).
std::string upper_prefix(std::string_view line, std::size_t limit) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < line.size() && count < limit; ++count) {
    const char32_t cp = next_code_point(line, pos);
    // Each continue goes on to the loop's ++count, so an expansion counts as one code point
    // although it adds two or three letters. The result may be longer than `limit`, which does no
    // harm to a prefix test.
    switch (cp) {  // the expansions of SpecialCasing.txt that yield Latin capitals only
      case 0xDF:
        out += "SS";
        continue;
      case 0xFB00:
        out += "FF";
        continue;
      case 0xFB01:
        out += "FI";
        continue;
      case 0xFB02:
        out += "FL";
        continue;
      case 0xFB03:
        out += "FFI";
        continue;
      case 0xFB04:
        out += "FFL";
        continue;
      case 0xFB05:
      case 0xFB06:
        out += "ST";
        continue;
      default:
        break;
    }
    append_utf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp))));
  }
  return out;
}

// `keyword` must be in capitals, because only the line is upper-cased.
bool starts_with_keyword(std::string_view line, std::string_view keyword) {
  return upper_prefix(line, keyword.size()).starts_with(keyword);
}

// Only `hay` is folded, so `needle` must be in capitals: "VALUES" is found in "values (1)" at 0,
// while "values" would never match.
std::size_t find_ascii_nocase(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size()) {
      char c = hay[i + k];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      if (c != needle[k]) break;
      ++k;
    }
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

// Length of the first code point of `s` when it is White_Space, else 0.
std::size_t white_space_len(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t pos = 0;
  const char32_t cp = next_code_point(s, pos);
  return is_white_space(cp) ? pos : 0;
}

// "IF NOT EXISTS" between CREATE TABLE and the name (keywords in any case, separated by
// white space): returns the text after it, or `rest` unchanged when it is not there.
std::string_view skip_if_not_exists(std::string_view rest) {
  std::string_view s = rest;
  const std::string_view words[] = {"IF", "NOT", "EXISTS"};
  for (std::size_t w = 0; w < 3; ++w) {
    // The slice is no longer than the word, so the search can only answer 0 or npos and serves as
    // a prefix test. Any mismatch returns the untouched `rest`, so a table whose own name is IF
    // keeps it.
    if (find_ascii_nocase(s.substr(0, words[w].size()), words[w]) != 0) return rest;
    s.remove_prefix(words[w].size());
    const std::size_t ws = white_space_len(s);
    // After EXISTS a quoted name may follow without white space, as in EXISTS`users`; the words
    // before it need the space.
    const bool quoted_name = w == 2 && !s.empty() && (s[0] == '`' || s[0] == '"');
    if (ws == 0 && !quoted_name) return rest;
    s = trim_start(s);
  }
  return s.empty() ? rest : s;
}

// The name ends at the first white space or opening bracket, so "IF NOT EXISTS `users`(" gives
// users. Backticks are stripped before double quotes, and the result may be empty, which
// filter_line checks for.
std::string table_name(std::string_view after_keywords) {
  std::string_view rest = skip_if_not_exists(trim_start(after_keywords));
  std::size_t end = 0;
  while (end < rest.size() && rest[end] != '(') {
    const std::size_t ws = white_space_len(rest.substr(end));
    if (ws > 0) break;
    std::size_t pos = end;
    next_code_point(rest, pos);
    end = pos;
  }
  std::string_view name = rest.substr(0, end);
  while (!name.empty() && name.front() == '`') name.remove_prefix(1);
  while (!name.empty() && name.back() == '`') name.remove_suffix(1);
  while (!name.empty() && name.front() == '"') name.remove_prefix(1);
  while (!name.empty() && name.back() == '"') name.remove_suffix(1);
  return std::string(name);
}

// `from` must not be empty, or the search would never advance. Replaced text is not searched
// again, so the NULL inside a new "[NULL]" is left alone.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, start)) {
    out.append(s, start, p - start);
    out.append(to);
    start = p + from.size();
  }
  // A match always moves `start` past 0, so 0 here means nothing was found and `s` stays as it is.
  if (start == 0) return;
  out.append(s, start, std::string::npos);
  s = std::move(out);
}

void filter_line(std::string_view line, std::string& out) {
  line = trim(line);
  if (line.empty() || line.starts_with("--") || line.starts_with("/*")) return;
  if (starts_with_keyword(line, "CREATE TABLE")) {
    // Only ASCII letters upper-case to these keywords, so they take 12 bytes of the line.
    const std::string name = table_name(line.substr(12));
    if (!name.empty()) out.append("## Table: ").append(name).append("\n");
    return;
  }
  if (!starts_with_keyword(line, "INSERT INTO")) return;
  const std::size_t kw = find_ascii_nocase(line, "VALUES");
  if (kw == std::string_view::npos) return;
  const std::string_view rest = trim_start(line.substr(kw + 6));
  const std::size_t open = rest.find('(');
  // The last closing bracket ends the list, so brackets inside values survive and several rows
  // stay on one line: (1,'a'),(2,'b'); is kept as 1,'a'),(2,'b'.
  const std::size_t close = rest.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) return;
  std::string values(rest.substr(open + 1, close - open - 1));
  replace_all(values, "NULL", "[NULL]");
  replace_all(values, "\\'", "'");
  out.append(values).append("\n");
}

}  // namespace

std::string sql_dump_text(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    // A last line without a line feed ends at the end of the text; `start` then becomes size + 1
    // and the loop stops.
    if (nl == std::string_view::npos) nl = text.size();
    filter_line(text.substr(start, nl - start), out);  // a CR before the LF is trimmed
    start = nl + 1;
  }
  return std::string(trim(out));
}

Result<std::vector<Chunk>> ingest_sql_dump(const std::filesystem::path& path,
                                           std::uint64_t chunk_size, std::uint64_t chunk_overlap) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  // A path that cannot be examined gets its own message, apart from one that exists but fails to
  // read.
  if (ec) return fail("SQL dump file not found: " + path_text(path));
  auto bytes = read_file_bytes(path);
  if (!bytes) return fail("Failed to read SQL dump file: " + bytes.error());
  if (!is_valid_utf8(bytes.value())) {
    return fail("Failed to read SQL dump file: stream did not contain valid UTF-8");
  }
  const std::string text = sql_dump_text(bytes.value());
  return build_chunks(chunk_text(text, chunk_size, chunk_overlap), "sqlite_dump", path);
}

}  // namespace vell
