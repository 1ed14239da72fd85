#include "core/ingestor/sqlite_db.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

#include "core/ingestor/path_text.h"
#include "core/text.h"

namespace vell {
namespace {

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

std::string errmsg(sqlite3* db) { return sqlite3_errmsg(db); }

// The name as a quoted SQL identifier: in double quotes, inner double quotes doubled.
std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// A URI that names exactly this file, read-only: the path is percent-encoded so that
// no part of it ("?", "#", "%", a leading "file:") can act as a URI parameter.
std::string read_only_uri(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = path.starts_with('/') ? "file://" : "file:";
  for (unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  uri += "?mode=ro";
  return uri;
}

Result<Stmt> prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  Stmt stmt(raw);
  if (rc != SQLITE_OK) return fail(errmsg(db));
  if (!stmt) return fail("empty statement");
  return stmt;
}

// A column as text only when it is TEXT holding valid UTF-8.
bool column_text(sqlite3_stmt* s, int i, std::string& out) {
  if (sqlite3_column_type(s, i) != SQLITE_TEXT) return false;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  const int n = sqlite3_column_bytes(s, i);
  std::string_view bytes =
      p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
  if (!is_valid_utf8(bytes)) return false;
  out.assign(bytes);
  return true;
}

std::string type_error(sqlite3_stmt* s, int i) {
  switch (sqlite3_column_type(s, i)) {
    case SQLITE_TEXT:
      return "invalid UTF-8 text in column " + std::to_string(i);
    case SQLITE_INTEGER:
      return "invalid column type Integer at index " + std::to_string(i);
    case SQLITE_FLOAT:
      return "invalid column type Real at index " + std::to_string(i);
    case SQLITE_BLOB:
      return "invalid column type Blob at index " + std::to_string(i);
    default:
      return "invalid column type Null at index " + std::to_string(i);
  }
}

// Runs a statement whose first column must be text, collecting it row by row.
Result<std::vector<std::string>> collect_names(sqlite3* db, sqlite3_stmt* s, int column) {
  std::vector<std::string> names;
  for (;;) {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(errmsg(db));
    std::string name;
    if (!column_text(s, column, name)) return fail(type_error(s, column));
    names.push_back(std::move(name));
  }
  return names;
}

Result<std::string> render_rows(sqlite3* db, sqlite3_stmt* s, std::size_t width) {
  std::string lines;
  const int have = sqlite3_column_count(s);
  std::string value;
  for (;;) {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(errmsg(db));
    for (std::size_t j = 0; j < width; ++j) {
      if (j > 0) lines += " | ";
      const int col = static_cast<int>(j);
      if (col < have && column_text(s, col, value)) {
        lines += value;
      } else if (col < have && sqlite3_column_type(s, col) == SQLITE_INTEGER) {
        lines += std::to_string(sqlite3_column_int64(s, col));
      } else {
        lines += "NULL";
      }
    }
    lines += '\n';
  }
  return lines;
}

}  // namespace

Result<std::string> extract_sqlite_db_text(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return fail("SQLite database file not found: " + path_text(path));
  }
  if (!is_valid_utf8(path.native())) {
    return fail("Failed to open SQLite database: path is not valid UTF-8: " + path_text(path));
  }

  // Read-only: indexing must never change the file, not even by a journal rollback
  // or a WAL checkpoint on close.
  sqlite3* raw = nullptr;
  const int open_rc =
      sqlite3_open_v2(read_only_uri(path.native()).c_str(), &raw,
                      SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  Db db(raw);
  if (open_rc != SQLITE_OK) {
    return fail("Failed to open SQLite database: " +
                (db ? errmsg(db.get()) : std::string(sqlite3_errstr(open_rc))));
  }
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), 5000);
  // The file comes from outside: its schema must not run functions with side effects.
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);

  auto list = prepare(db.get(), "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
  if (!list) return fail("Failed to query tables: " + list.error());
  auto tables = collect_names(db.get(), list->get(), 0);
  if (!tables) return fail("Failed to collect table names: " + tables.error());
  list->reset();

  std::string text;
  for (const std::string& table : *tables) {
    text += "## Table: " + table + "\n";

    auto info = prepare(db.get(), "PRAGMA table_info(" + quote_identifier(table) + ")");
    if (!info) return fail("Failed to get table schema: " + info.error());
    auto columns = collect_names(db.get(), info->get(), 1);
    if (!columns) return fail("Failed to collect columns: " + columns.error());

    text += "Columns: ";
    for (std::size_t i = 0; i < columns->size(); ++i) {
      if (i > 0) text += " | ";
      text += (*columns)[i];
    }
    text += "\n";

    auto select = prepare(db.get(), "SELECT * FROM " + quote_identifier(table));
    if (!select) return fail("Failed to query table: " + select.error());
    auto rows = render_rows(db.get(), select->get(), columns->size());
    if (!rows) return fail("Failed to collect rows: " + rows.error());
    text += *rows;
    text += "\n";
  }
  return text;
}

}  // namespace vell
