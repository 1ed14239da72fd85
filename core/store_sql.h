// The SQL texts of the chunk store, byte for byte as the database format fixes them.
#pragma once

#include <string_view>

namespace vell::store_sql {

// Run as one batch on every open.
inline constexpr std::string_view kSchema =
    "PRAGMA journal_mode=WAL;\n"
    "             PRAGMA foreign_keys=ON;\n"
    "             CREATE TABLE IF NOT EXISTS chunks (\n"
    "                 id          INTEGER PRIMARY KEY,\n"
    "                 source_type TEXT NOT NULL,\n"
    "                 file_path   TEXT NOT NULL,\n"
    "                 page        INTEGER,\n"
    "                 chunk_index INTEGER NOT NULL,\n"
    "                 content     TEXT NOT NULL,\n"
    "                 ingested_at TEXT NOT NULL\n"
    "             );\n"
    "             CREATE TABLE IF NOT EXISTS embeddings (\n"
    "                 chunk_id INTEGER PRIMARY KEY REFERENCES chunks(id) ON DELETE CASCADE,\n"
    "                 vector   BLOB NOT NULL\n"
    "             );";

// The write-ahead journal needs no disk flush per commit for a crash of the
// application to lose nothing committed; only a power loss may lose the last
// commits (never the file). Set on every connection the store opens.
inline constexpr std::string_view kSynchronous = "PRAGMA synchronous=NORMAL";

// Bounds of the row ids, so that a load can size its lists once.
inline constexpr std::string_view kIdRange =
    "SELECT (SELECT min(rowid) FROM chunks), (SELECT max(rowid) FROM chunks)";

inline constexpr std::string_view kLoad =
    "SELECT c.id, c.source_type, c.file_path, c.page,\n"
    "                        c.chunk_index, c.content, c.ingested_at, e.vector\n"
    "                 FROM chunks c JOIN embeddings e ON c.id = e.chunk_id\n"
    "                 ORDER BY c.id";

inline constexpr std::string_view kInsertChunk =
    "INSERT OR REPLACE INTO chunks\n"
    "             (id, source_type, file_path, page, chunk_index, content, ingested_at)\n"
    "             VALUES (?1,?2,?3,?4,?5,?6,?7)";

inline constexpr std::string_view kInsertVector =
    "INSERT OR REPLACE INTO embeddings (chunk_id, vector) VALUES (?1, ?2)";

// Run as a batch of two statements.
inline constexpr std::string_view kClear = "PRAGMA foreign_keys=ON; DELETE FROM chunks;";

// Choosing a new id: the largest id in the file, read under the write lock
// that the chunk insert then commits with.
inline constexpr std::string_view kBegin = "BEGIN IMMEDIATE";
inline constexpr std::string_view kMaxId = "SELECT max(id) FROM chunks";
inline constexpr std::string_view kCommit = "COMMIT";
inline constexpr std::string_view kRollback = "ROLLBACK";

}  // namespace vell::store_sql
