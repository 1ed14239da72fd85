// Saved conversations: one indented JSON file per session in the history directory.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/conversation.h"
#include "core/result.h"

namespace vell {

// One listed history file, named "{prefix}_{title}.json".
struct HistoryEntry {
  std::filesystem::path path;
  std::string session_id;  // first 15 bytes of the stem
  std::string title;       // the stem from byte 16 on
  std::string timestamp;   // same bytes as session_id; the listing sorts on it
};

// Keeps no cache: every call reads the directory afresh.
class HistoryManager {
 public:
  // Creates the directory and its missing parents.
  static Result<HistoryManager> create(std::filesystem::path dir);

  // Newest first, by timestamp; equal timestamps keep the directory's order. Pipes,
  // sockets and devices are passed over whatever their names.
  Result<std::vector<HistoryEntry>> list() const;

  // Never an error: a listing that fails finds nothing.
  std::optional<std::filesystem::path> find(std::string_view session_id) const;

  // Every listed file of the session, in listing order; none when the listing fails.
  std::vector<std::filesystem::path> find_all(std::string_view session_id) const;

  // Rewrites the session's file, or makes a new one; returns the path written.
  // The old content survives a failed write.
  Result<std::filesystem::path> save(const Conversation& conversation) const;

  // Reads regular files only, and never waits on what the path names.
  Result<Conversation> load(const std::filesystem::path& path) const;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  explicit HistoryManager(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

// "YYYYMMDD_HHMMSS" of the given time in UTC; times before 1970 give 19700101_000000.
std::string date_time_prefix(std::chrono::system_clock::time_point now);

// A title cut to 50 characters, with characters unfit for a file name replaced by
// "_" and white space trimmed; "untitled" when absent.
std::string history_title_text(const std::optional<std::string>& title);

}  // namespace vell
