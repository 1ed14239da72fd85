/*
 * Stores each conversation as a JSON file in one directory and uses the file names as the index: a
 * name holds a date and time prefix, a separator and a title, so listing never opens a file.
 * Saving looks the id up through that listing, reuses the path it finds or builds a new name, then
 * serializes and swaps the text in through a temporary file. Loading reads the whole file and
 * checks its encoding before parsing. No listing is cached, so every lookup walks the directory
 * again.
 */
#include "core/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "core/text.h"

namespace vell {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPrefixBytes = 15;
constexpr std::size_t kTitleChars = 50;

std::string os_error(int err) { return std::system_category().message(err); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// YYYYMMDD_HHMMSS at the start of the id.
bool has_date_time_form(std::string_view id) {
  if (id.size() < kPrefixBytes) return false;
  for (std::size_t i = 0; i < kPrefixBytes; ++i) {
    // Checks the shape only, eight digits, "_" and six digits; "99999999_999999" passes although
    // it is no date.
    if (i == 8 ? id[i] != '_' : !is_digit(id[i])) return false;
  }
  return true;
}

bool unfit_for_file_name(char32_t c) {
  switch (c) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
      return true;
    default:
      return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

// Replaces unfit characters one for one with "_", keeping at most `limit` characters.
std::string clean_name_part(std::string_view utf8, std::size_t limit) {
  std::string valid;
  if (!is_valid_utf8(utf8)) {
    valid = utf8_lossy(utf8);
    utf8 = valid;
  }
  std::string out;
  std::size_t pos = 0;
  // The limit counts code points, not bytes, so 50 characters may take up to 200 bytes in the file
  // name.
  for (std::size_t n = 0; n < limit && pos < utf8.size(); ++n) {
    char32_t c = next_code_point(utf8, pos);
    if (unfit_for_file_name(c)) c = '_';
    append_utf8(out, c);
  }
  return out;
}

// Name of a file in the history directory, made from the listing's rules.
std::optional<HistoryEntry> entry_from_name(const fs::path& dir, const std::string& name) {
  std::size_t dot = name.rfind('.');
  // A dot at position 0 is no extension. This also keeps leftover temporary files of replace_file,
  // named ".history-" and six characters, out of the listing.
  if (dot == std::string::npos || dot == 0 || name == "..") return std::nullopt;
  if (std::string_view(name).substr(dot + 1) != "json") return std::nullopt;
  std::string_view stem = std::string_view(name).substr(0, dot);
  // The least stem is 17 bytes: 15 of prefix, one separator and one byte of title.
  if (stem.size() < kPrefixBytes + 2 || !is_valid_utf8(stem)) return std::nullopt;
  auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  // The stem is cut at bytes 15 and 16, and both cuts must fall between characters. A two-byte
  // character starting at byte 15 has its continuation at 16, so such a name is rejected rather
  // than split into invalid UTF-8.
  if (continuation(stem[kPrefixBytes]) || continuation(stem[kPrefixBytes + 1])) return std::nullopt;
  HistoryEntry e;
  e.path = dir / name;
  e.session_id = std::string(stem.substr(0, kPrefixBytes));
  e.title = std::string(stem.substr(kPrefixBytes + 1));
  e.timestamp = e.session_id;
  return e;
}

// Days since 1970-01-01 to a Gregorian date (H. Hinnant's civil_from_days).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Shifts the count to start at 0000-03-01, so a leap day comes last in its year. Day 0 gives z =
  // 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, hence day 1, month 1 and year 369 +
  // 1600 + 1 = 1970.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

// The process umask, read without changing it.
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      try {
        return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
      } catch (...) {
        break;
      }
    }
  }
  // The strictest fallback: without a readable umask a new file gets 0666 & ~077 = 0600, open to
  // its owner alone.
  return 077;
}

// Writes `text` to a temporary file beside `path`, flushes it to disk and renames
// it over `path`, so a failure never leaves the old file empty or cut short.
Status replace_file(const fs::path& path, std::string_view text) {
  // The temporary file must sit in the target's directory, because rename cannot cross file
  // systems. mkstemp writes the final name into tmp.
  std::string tmp = (path.parent_path() / ".history-XXXXXX").string();
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return fail(os_error(errno));
  // The error number is passed by value, so it is taken before close and unlink can overwrite
  // errno. Usable only while fd is still open.
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(os_error(err));
  };
  struct stat old {};
  // mkstemp creates the file with mode 0600, so the old file's permissions are copied over; a new
  // file gets the usual default, such as 0644 under umask 022.
  mode_t mode = ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : (0666 & ~current_umask());
  if (::fchmod(fd, mode) != 0) return abandon(errno);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    // write may accept only part of the text; the loop goes on from the first byte not yet
    // written.
    done += static_cast<std::size_t>(n);
  }
  // Must come before the rename, or a crash could leave the final name pointing at contents that
  // never reached the disk.
  if (::fsync(fd) != 0) return abandon(errno);
  // abandon is not used from here on, since it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(os_error(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(os_error(err));
  }
  return {};
}

constexpr const char* kNotRegular = "not a regular file";

// Opening a pipe would wait for a writer, a device may never answer: the open does not
// wait, and only a regular file is read. A directory keeps the system's own text.
Result<std::string> read_whole_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    int err = errno;
    // A socket cannot be opened at all.
    struct stat st {};
    // err was saved above because this stat may change errno.
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return fail(kNotRegular);
    return fail(os_error(err));
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so the kind checked belongs to the very file that is
  // read, even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(os_error(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(S_ISDIR(st.st_mode) ? os_error(EISDIR) : kNotRegular);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(os_error(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// A pipe, socket or device, itself or behind a link. Entries whose kind cannot be
// told stay listed: they fail when loaded.
bool is_special_file(const fs::directory_entry& entry) {
  std::error_code ec;
  fs::file_type type = entry.symlink_status(ec).type();
  // Links are followed only here. One whose target is gone is not special, so it stays listed.
  if (type == fs::file_type::symlink) type = entry.status(ec).type();
  if (ec) return false;
  switch (type) {
    case fs::file_type::fifo:
    case fs::file_type::socket:
    case fs::file_type::block:
    case fs::file_type::character:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string date_time_prefix(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  std::int64_t secs = duration_cast<seconds>(now.time_since_epoch()).count();
  // Times before 1970 are clamped to 19700101_000000, which also keeps the remainder below from
  // going negative.
  if (now < system_clock::time_point{}) secs = 0;
  std::int64_t y;
  unsigned m, d;
  civil_from_days(secs / 86400, y, m, d);
  const std::int64_t sod = secs % 86400;
  char buf[64];
  // Fixed-width fields keep the prefix at 15 bytes for four-digit years. Second 45296 of a day
  // becomes 123456: 12 hours, 34 minutes, 56 seconds.
  std::snprintf(buf, sizeof buf, "%04lld%02u%02u_%02lld%02lld%02lld", static_cast<long long>(y), m,
                d, static_cast<long long>(sod / 3600), static_cast<long long>(sod / 60 % 60),
                static_cast<long long>(sod % 60));
  return buf;
}

std::string history_title_text(const std::optional<std::string>& title) {
  std::string cleaned = clean_name_part(title ? *title : std::string("untitled"), kTitleChars);
  // Trimmed after the cut, so a space left at the 50-character limit does not end the title. With
  // "/" and ":" replaced, "a/b: c" becomes "a_b_ c".
  return std::string(trim(cleaned));
}

Result<HistoryManager> HistoryManager::create(fs::path dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("Failed to create history dir: " + ec.message());
  return HistoryManager(std::move(dir));
}

Result<std::vector<HistoryEntry>> HistoryManager::list() const {
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) return fail("Failed to read history dir: " + ec.message());
  std::vector<HistoryEntry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("Failed to read dir entry: " + ec.message());
    auto e = entry_from_name(dir_, it->path().filename().string());
    if (e && !is_special_file(*it)) entries.push_back(std::move(*e));
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop, so its error
  // has to be picked up here.
  if (ec) return fail("Failed to read dir entry: " + ec.message());
  // Newest first: with fixed-width digits, text order is time order. Entries of the same second
  // keep the directory's order.
  std::stable_sort(
      entries.begin(), entries.end(),
      [](const HistoryEntry& a, const HistoryEntry& b) { return a.timestamp > b.timestamp; });
  return entries;
}

std::optional<fs::path> HistoryManager::find(std::string_view session_id) const {
  std::vector<fs::path> paths = find_all(session_id);
  if (paths.empty()) return std::nullopt;
  return std::move(paths.front());
}

std::vector<fs::path> HistoryManager::find_all(std::string_view session_id) const {
  std::vector<fs::path> paths;
  auto entries = list();
  // An unreadable directory looks the same as an id without a file; callers get no error from
  // here.
  if (!entries) return paths;
  for (const HistoryEntry& e : *entries) {
    if (e.session_id == session_id) paths.push_back(e.path);
  }
  return paths;
}

Result<fs::path> HistoryManager::save(const Conversation& conversation) const {
  fs::path path;
  if (auto found = find(conversation.id)) {
    // An existing file keeps its name even when the conversation's title has changed since.
    path = std::move(*found);
  } else {
    std::string prefix;
    if (has_date_time_form(conversation.id)) {
      // Whatever follows the date and time is cleaned like a title, so an id can
      // never name a file outside the directory.
      prefix = conversation.id.substr(0, kPrefixBytes) +
               clean_name_part(std::string_view(conversation.id).substr(kPrefixBytes),
                               std::string::npos);
    } else {
      prefix = date_time_prefix(std::chrono::system_clock::now());
    }
    path = dir_ / (prefix + "_" + history_title_text(conversation.title) + ".json");
  }
  // Serialized before any file is touched, so a failure here leaves the stored conversation as it
  // was.
  auto text = write_conversation_json(conversation, true);
  if (!text) return fail("Failed to serialize conversation: " + text.error());
  if (Status s = replace_file(path, *text); !s)
    return fail("Failed to write history file: " + s.error());
  return path;
}

Result<Conversation> HistoryManager::load(const fs::path& path) const {
  auto text = read_whole_file(path);
  if (!text) return fail("Failed to read history file: " + text.error());
  if (!is_valid_utf8(*text))
    return fail("Failed to read history file: stream did not contain valid UTF-8");
  auto conversation = read_conversation_json(*text);
  if (!conversation) return fail("Failed to parse history file: " + conversation.error());
  return conversation;
}

}  // namespace vell
