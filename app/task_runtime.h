// The worker threads on which the long commands (chat, query, ingest) run as
// detached tasks, so that the main thread stays free for the window and the
// synchronous commands.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace vell {

class TaskRuntime {
 public:
  // Zero threads means one per logical processor (at least two).
  explicit TaskRuntime(std::size_t threads = 0);
  ~TaskRuntime();  // finishes queued tasks, then joins
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  void spawn(std::function<void()> task);
  // Blocks until no task is queued or running.
  void wait_idle();

  // Tasks watch this token and end early once it is stopped: the application
  // is ending.
  std::stop_token stop_token() const { return stop_.get_token(); }
  // Asks every task, running or still queued, to end early, and waits until
  // they have.
  void stop_and_wait();

 private:
  void worker();

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::stop_source stop_;
  std::vector<std::thread> threads_;
};

}  // namespace vell
