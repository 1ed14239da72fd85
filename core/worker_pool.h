// A fixed set of threads that run the indices of a loop in parallel. The
// calling thread works on its own loop too, so a loop always finishes even
// when every worker is busy with another caller's loop.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vell {

class WorkerPool {
 public:
  // `threads` counts the caller: a pool of n starts n - 1 workers.
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Calls fn(i) once for every i in [0, count), indices handed out one at a
  // time in increasing order; returns when all calls have returned. fn must
  // not throw.
  void parallel_for(std::size_t count, const std::function<void(std::size_t)>& fn);

  std::size_t threads() const { return workers_.size() + 1; }

  // Logical processors this process may run on (affinity mask and cgroup CPU
  // quota), counted once (at least 1).
  static std::size_t logical_processors();

  // Process-wide pools, created on first use: one runs embedding batches, the
  // other splits a similarity search, so a search never queues behind a long
  // batch of an ingest running at the same time.
  static WorkerPool& embedding();
  static WorkerPool& search();

 private:
  struct Job;
  void work();
  static bool run_one(Job& job);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Job*> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace vell
