// Runs the command driver as a child process and talks to it line by line.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vell::testing {

using Json = nlohmann::ordered_json;

class DriverProcess {
 public:
  // Starts `exe` with the given environment additions, in `cwd`; as the user
  // `run_as` when given (the test then runs as root).
  DriverProcess(const std::string& exe, const std::map<std::string, std::string>& env,
                const std::filesystem::path& cwd, std::optional<unsigned> run_as = std::nullopt);
  ~DriverProcess();
  DriverProcess(const DriverProcess&) = delete;
  DriverProcess& operator=(const DriverProcess&) = delete;

  void send(const Json& line);
  void send_raw(const std::string& line);
  void close_input();
  // Next output line, or nothing when the process ended or the time ran out.
  std::optional<Json> next(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Reads lines until the settled call with this id arrives; events before it
  // are appended to `events` when given.
  std::optional<Json> result_of(const Json& id, std::vector<Json>* events = nullptr,
                                std::chrono::milliseconds timeout = std::chrono::seconds(120));
  // Waits for the exit; returns the exit code (or -1 on a signal/time-out).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(120));
  // After wait(): every output line not yet taken, in order.
  std::vector<Json> rest();
  // Everything written to standard error so far (after wait(), all of it).
  std::string stderr_text();

 private:
  bool fill(std::chrono::milliseconds timeout);

  int pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::filesystem::path err_path_;
  std::string buffer_;
  std::vector<Json> pending_;
  int exit_code_ = -2;
};

}  // namespace vell::testing
