/*
 * Describes a video as one chunk of text made of its path, the JSON that ffprobe prints and the
 * words of a subtitle file beside it. ingest_video puts the parts together; a failed probe or
 * missing subtitles only change the text and do not fail the call. probe_video_metadata starts
 * ffprobe with both outputs on pipes, closes its own write ends, and hands the read ends to
 * drain_and_wait, which collects the output and reaps the child before a deadline. The subtitles
 * go through parse_srt, which drops cue numbers and timings.
 */
#include "core/ingestor/video.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "core/ingestor/build_chunks.h"
#include "core/ingestor/ingestor.h"
#include "core/ingestor/path_text.h"
#include "core/text.h"

extern char** environ;

namespace vell {
namespace {

// stat follows symbolic links and also succeeds for a directory, so true means the path can be
// looked up, not that it can be read.
bool can_examine(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// ffprobe reads an argument that starts with "-" as an option and one that starts with
// "scheme:" as a URL (pipe:, http:, concat:, ...). Such relative paths get a "./" so that
// the argument always names the file itself.
std::string ffprobe_input(std::string text) {
  if (text.empty() || text.front() == '/') return text;
  if (text.front() == '-' || text.starts_with("subfile,")) return "./" + text;
  // Finds the first character that cannot belong to a scheme; only a colon there makes the text
  // look like a URL. "a:b.mp4" stops at the colon and becomes "./a:b.mp4", while "my clip:1.mp4"
  // stops at the space and is left alone.
  const std::size_t scheme =
      text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.");
  if (scheme != std::string::npos && text[scheme] == ':') return "./" + text;
  return text;
}

// Owns one file descriptor and closes it when destroyed; -1 means none. Copying is forbidden
// because two owners would close the same number twice, the second time perhaps after it was given
// to another file.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the descriptor as gone, so the destructor does nothing after an early reset.
    fd_ = -1;
  }

 private:
  int fd_;
};

// Pairs each init with its destroy on every return path. The object must live until posix_spawnp
// has returned.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// kExited means the child was reaped and its status is set; kTimedOut means it was killed and then
// reaped; kWaitFailed means waitpid gave an error, so the status must not be read.
enum class RunEnd { kExited, kTimedOut, kWaitFailed };

// Reads both pipes to their end and reaps the child, all within the deadline; past it the
// child's process group is killed.
RunEnd drain_and_wait(pid_t pid, int out_fd, int err_fd, std::string& out,
                      std::chrono::steady_clock::time_point deadline, int& status) {
  // Both pipes are watched together, because a child blocked on a full stderr pipe would never
  // finish its stdout.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  char buf[65536];
  bool timed_out = false;
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    // The wait is at most one second, which keeps the value within an int however far off the
    // deadline is; the loop then works out the time left again.
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      timed_out = true;  // cannot watch the pipes any more: stop the child
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Testing for any event, not just POLLIN, also catches a hang-up, which the read below turns
      // into end of file.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        if (i == 0) out.append(buf, static_cast<std::size_t>(n));  // stderr is discarded
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative descriptors, so this only stops the watching. The caller still owns
        // the descriptor and closes it.
        fds[i].fd = -1;
      }
    }
  }
  while (!timed_out) {
    // A child can close its outputs and keep running, so the wait does not block but asks again
    // every 2 ms until the deadline.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return RunEnd::kExited;
    if (r < 0 && errno != EINTR) return RunEnd::kWaitFailed;
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  // SIGKILL cannot be ignored, so this blocking wait ends and leaves no zombie process.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return RunEnd::kTimedOut;
}

// The whole file, or the reason it could not be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path, std::string& out) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // The message is built before `fd` is destroyed, so the close cannot change errno first.
  if (fd.get() < 0) return std::string(std::strerror(errno));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return std::nullopt;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::string(std::strerror(errno));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<std::string> read_subtitles(const std::filesystem::path& video) {
  std::filesystem::path srt = video;
  const std::string name = video.filename().native();
  if (!name.empty() && name != "..") {
    const std::size_t dot = name.rfind('.');
    // Only the last extension is replaced: "a.b.mkv" looks for "a.b.srt". A name without a dot, or
    // with its only dot in front, gets ".srt" added whole, so ".clip" looks for ".clip.srt".
    const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
    srt.replace_filename(stem + ".srt");
  }
  if (!can_examine(srt)) return fail("No subtitle file found");
  std::string text;
  if (auto error = read_whole_file(srt, text)) {
    return fail("Failed to read subtitle file: " + *error);
  }
  if (!is_valid_utf8(text))
    return fail("Failed to read subtitle file: stream did not contain valid UTF-8");
  return text;
}

bool is_numeric(char32_t cp) {
  // Takes in decimal digits of all scripts, letter numbers such as Roman numerals, and others such
  // as superscripts.
  const auto c = utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->category;
  return c == UTF8PROC_CATEGORY_ND || c == UTF8PROC_CATEGORY_NL || c == UTF8PROC_CATEGORY_NO;
}

// True also for a line that is empty after trimming: it holds nothing that is not numeric.
bool is_cue_number(std::string_view line) {
  const std::string_view t = trim(line);
  std::size_t pos = 0;
  while (pos < t.size())
    if (!is_numeric(next_code_point(t, pos))) return false;
  return true;
}

}  // namespace

Result<std::string> probe_video_metadata(const std::filesystem::path& path,
                                         std::chrono::milliseconds time_limit) {
  const std::string input = ffprobe_input(path_text(path));
  // `argv` points into `input`, which must therefore outlive the spawn call.
  const char* argv[] = {"ffprobe",       "-v",          "quiet",
                        "-print_format", "json",        "-show_format",
                        "-show_streams", input.c_str(), nullptr};

  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies that dup2 makes at 1
  // and 2 do stay open there.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail("ffprobe not found in PATH");
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail("ffprobe not found in PATH");
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  SpawnSetup setup;
  // An empty standard input, so ffprobe cannot consume the input of this process.
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), 2);
  // Own process group, so a timeout can kill whatever it started; default signals.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  // Group 0 makes the child's group id equal its pid, which the kill of -pid in drain_and_wait
  // relies on.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "ffprobe", &setup.actions, &setup.attr,
                                const_cast<char* const*>(argv), environ);
  // Must come before the reading: while this process holds a write end, the pipes never report end
  // of file and each run would last until its deadline.
  out_write.reset();
  err_write.reset();
  if (rc != 0) return fail("ffprobe not found in PATH");

  std::string out;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  switch (drain_and_wait(pid, out_read.get(), err_read.get(), out, deadline, status)) {
    case RunEnd::kWaitFailed:
      return fail("ffprobe not found in PATH");
    case RunEnd::kTimedOut:
      return fail("ffprobe timed out");
    case RunEnd::kExited:
      break;
  }
  // A child ended by a signal has no exit code, so WIFEXITED has to be asked first.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("ffprobe command failed");
  return "FFprobe output:\n" + utf8_lossy(out);
}

std::string parse_srt(std::string_view input) {
  std::string repaired;
  if (!is_valid_utf8(input)) {
    repaired = utf8_lossy(input);
    // `input` and the views in `lines` now point into `repaired`, which is why it is declared at
    // function level.
    input = repaired;
  }
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < input.size()) {
    std::size_t nl = input.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(input.substr(start));
      break;
    }
    std::string_view line = input.substr(start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }

  std::string out;
  std::size_t i = 0;
  while (i < lines.size()) {
    if (!is_cue_number(lines[i++])) continue;
    if (i < lines.size()) ++i;  // the timing line
    // The text runs to the next blank line, so a spoken line that is only a number stays text. The
    // lines "1", a timing, "Hello", "world" and a blank give "Hello world " and a line break.
    while (i < lines.size()) {
      const std::string_view line = lines[i++];
      if (trim(line).empty()) break;
      out += line;
      out += ' ';
    }
    out += '\n';
  }
  return std::string(trim(out));
}

Result<std::vector<Chunk>> ingest_video(const std::filesystem::path& path) {
  if (!can_examine(path)) return fail("Video file not found: " + path_text(path));
  std::string text = "Video file: " + path_text(path) + "\n\n";
  auto probe = probe_video_metadata(path);
  text += probe ? *probe : std::string("(FFprobe metadata not available)\n");
  if (auto subtitles = read_subtitles(path)) {
    text += "\n## Subtitles\n";
    text += parse_srt(*subtitles);
  }
  std::vector<std::string> pieces;
  // The whole text is one piece however long it is; chunk_text is not used here.
  pieces.emplace_back(trim(text));
  return build_chunks(std::move(pieces), source_type::kVideo, path);
}

}  // namespace vell
