#include "core/ingestor/sqlite_db.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <utility>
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

// A URI that names exactly this file: the path is percent-encoded so that no part of it
// ("?", "#", "%", a leading "file:") can act as a URI parameter.
std::string file_uri(const std::string& path, std::string_view mode) {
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
  uri += "?mode=";
  uri += mode;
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

// Fails with `message`, noting whether the cause was a hot journal that this read-only
// connection may not roll back.
Error failed(sqlite3* db, bool& hot_journal, std::string message) {
  hot_journal = sqlite3_extended_errcode(db) == SQLITE_READONLY_ROLLBACK;
  return fail(std::move(message));
}

Result<std::string> read_database(const std::string& uri, int flags, bool& hot_journal) {
  sqlite3* raw = nullptr;
  const int open_rc = sqlite3_open_v2(uri.c_str(), &raw, flags, nullptr);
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
  if (!list) return failed(db.get(), hot_journal, "Failed to query tables: " + list.error());
  auto tables = collect_names(db.get(), list->get(), 0);
  if (!tables)
    return failed(db.get(), hot_journal, "Failed to collect table names: " + tables.error());

  std::string text;
  for (const std::string& table : *tables) {
    text += "## Table: " + table + "\n";

    auto info = prepare(db.get(), "PRAGMA table_info(" + quote_identifier(table) + ")");
    if (!info) return failed(db.get(), hot_journal, "Failed to get table schema: " + info.error());
    auto columns = collect_names(db.get(), info->get(), 1);
    if (!columns)
      return failed(db.get(), hot_journal, "Failed to collect columns: " + columns.error());

    text += "Columns: ";
    for (std::size_t i = 0; i < columns->size(); ++i) {
      if (i > 0) text += " | ";
      text += (*columns)[i];
    }
    text += "\n";

    auto select = prepare(db.get(), "SELECT * FROM " + quote_identifier(table));
    if (!select) return failed(db.get(), hot_journal, "Failed to query table: " + select.error());
    auto rows = render_rows(db.get(), select->get(), columns->size());
    if (!rows) return failed(db.get(), hot_journal, "Failed to collect rows: " + rows.error());
    text += *rows;
    text += "\n";
  }
  return text;
}

// A copy of the database and its journal in a private folder, removed with the object.
class PrivateCopy {
 public:
  static std::optional<PrivateCopy> make(const std::filesystem::path& db) {
    std::error_code ec;
    const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (ec) return std::nullopt;  // TMPDIR names no directory
    std::string tmpl = (tmp / "vell-db-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return std::nullopt;
    PrivateCopy copy(tmpl);
    std::filesystem::copy_file(db, copy.db(), ec);
    if (!ec) {
      std::filesystem::copy_file(db.native() + "-journal", copy.db().native() + "-journal", ec);
    }
    if (ec) return std::nullopt;
    return copy;
  }
  PrivateCopy(PrivateCopy&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}
  PrivateCopy(const PrivateCopy&) = delete;
  PrivateCopy& operator=(const PrivateCopy&) = delete;
  PrivateCopy& operator=(PrivateCopy&&) = delete;
  ~PrivateCopy() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path db() const { return dir_ / "copy.db"; }

 private:
  explicit PrivateCopy(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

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
  constexpr int kReadOnly = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  bool hot_journal = false;
  auto text = read_database(file_uri(path.native(), "ro"), kReadOnly, hot_journal);
  if (text || !hot_journal) return text;

  // A writer crashed mid-transaction and left a hot journal, which only a writing
  // connection may roll back: do that on a private copy instead of the file itself.
  auto copy = PrivateCopy::make(path);
  if (!copy) return text;
  constexpr int kReadWrite = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  bool again = false;
  return read_database(file_uri(copy->db().native(), "rw"), kReadWrite, again);
}

}  // namespace vell
