/*
 * Runs a driver program as a child process and exchanges newline-delimited JSON with it over its
 * standard input and output. Bytes from the output pipe collect in buffer_ until a newline
 * completes a line, and parsed lines that a search for one result passed over wait in pending_.
 * Because pending_ holds the older lines, readers look there before buffer_. Standard error goes
 * to a temporary file that lives as long as the object.
 */
#include "driver_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace vell::testing {

DriverProcess::DriverProcess(const std::string& exe, const std::map<std::string, std::string>& env,
                             const std::filesystem::path& cwd, std::optional<unsigned> run_as) {
  // A driver that died must fail the test that talks to it, not kill the
  // whole test program with SIGPIPE on the next write.
  signal(SIGPIPE, SIG_IGN);
  // Close-on-exec keeps these descriptors out of other programs the tests start; a stray copy of
  // the write end would stop the driver from seeing end of input.
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  static int counter = 0;
  err_path_ = std::filesystem::temp_directory_path() /
              ("driver-stderr-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  // Opened before the fork, so the child can still write to this 0600 file after switching user.
  const int err_fd = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The environment is made before the fork: between fork and exec the child of
  // a threaded program may only make calls that take no locks, and setenv
  // allocates.
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    // An inherited entry is dropped when env has the same key: with HOME in env, "HOME=/root" is
    // skipped, so the name does not appear twice.
    if (env.count(entry.substr(0, entry.find('='))) == 0) entries.push_back(entry);
  }
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers refer into entries, which must not change from here until the exec.
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string path = exe;
  char* argv[] = {path.data(), nullptr};
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_fd, 2);
    // The order matters: once setuid gives up root, the groups can no longer be changed. The one
    // number serves as both group and user id.
    if (run_as && (setgroups(0, nullptr) != 0 || setgid(*run_as) != 0 || setuid(*run_as) != 0))
      _exit(127);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    execve(path.c_str(), argv, envp.data());
    _exit(127);
  }
  // The parent drops the child's ends; otherwise its own copy of the output's write end would keep
  // end of file from ever arriving.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_fd);
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
}

DriverProcess::~DriverProcess() {
  if (in_fd_ >= 0) close(in_fd_);
  // An exit code of -2 means the child has not been reaped yet, so pid_ still belongs to it.
  if (exit_code_ == -2 && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  std::error_code ec;
  std::filesystem::remove(err_path_, ec);
}

void DriverProcess::send(const Json& line) { send_raw(line.dump()); }

void DriverProcess::send_raw(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t off = 0;
  while (off < text.size()) {
    // A pipe may accept only part of the text, so the loop resumes at off. A failed write ends the
    // send silently, and callers notice only through missing replies.
    const ssize_t n = write(in_fd_, text.data() + off, text.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

void DriverProcess::close_input() {
  if (in_fd_ >= 0) close(in_fd_);
  in_fd_ = -1;
}

// Makes at most one read. False covers timeout, end of file and error alike, so callers cannot
// tell a slow driver from one that has exited.
bool DriverProcess::fill(std::chrono::milliseconds timeout) {
  pollfd p{out_fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buf[65536];
  const ssize_t n = read(out_fd_, buf, sizeof buf);
  if (n <= 0) return false;
  buffer_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::optional<Json> DriverProcess::next(std::chrono::milliseconds timeout) {
  if (!pending_.empty()) {
    Json j = std::move(pending_.front());
    pending_.erase(pending_.begin());
    return j;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return Json::parse(line);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Buffered lines are tried before the deadline, so a zero timeout can still return one. Under
    // a millisecond left rounds down to 0 and ends the wait.
    if (left.count() <= 0 || !fill(left)) return std::nullopt;
  }
}

std::optional<Json> DriverProcess::result_of(const Json& id, std::vector<Json>* events,
                                             std::chrono::milliseconds timeout) {
  std::vector<Json> skipped;
  std::optional<Json> found;
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->contains("id") && (*it)["id"] == id) {
      found = std::move(*it);
      pending_.erase(it);
      return found;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Read straight from the pipe so that lines kept for others are not re-read.
    std::optional<Json> line;
    const auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      line = Json::parse(buffer_.substr(0, nl));
      buffer_.erase(0, nl + 1);
    } else if (!fill(left)) {
      break;
    } else {
      continue;
    }
    // Checked before the id, so an event carrying the wanted id is not taken for the result.
    if (line->contains("event")) {
      if (events != nullptr)
        events->push_back(*line);
      else
        skipped.push_back(*line);
      continue;
    }
    if (line->contains("id") && (*line)["id"] == id) {
      found = std::move(line);
      break;
    }
    skipped.push_back(std::move(*line));
  }
  // Appending keeps arrival order, since whatever was already in pending_ was read earlier.
  for (auto& s : skipped) pending_.push_back(std::move(s));
  return found;
}

int DriverProcess::wait(std::chrono::milliseconds timeout) {
  if (exit_code_ != -2) return exit_code_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  // Once the driver closes its output, fill returns at once, and the short sleep keeps this loop
  // from spinning.
  for (;;) {
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      exit_code_ = -1;
      return exit_code_;
    }
    // Keep the pipe drained so the child never blocks on a full pipe.
    if (!fill(std::chrono::milliseconds(20)))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Death by signal gives -1, the same value as a timeout.
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return exit_code_;
}

std::vector<Json> DriverProcess::rest() {
  // A zero timeout takes only what is already in the pipe, so call wait first to get everything up
  // to the driver's exit. An unfinished last line stays in buffer_.
  while (fill(std::chrono::milliseconds(0))) {
  }
  std::vector<Json> lines = std::move(pending_);
  pending_.clear();
  for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
    lines.push_back(Json::parse(buffer_.substr(0, nl)));
    buffer_.erase(0, nl + 1);
  }
  return lines;
}

std::string DriverProcess::stderr_text() {
  std::ifstream in(err_path_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace vell::testing
