#include "core/worker_pool.h"

#include <algorithm>
#include <atomic>

#include "core/system_limits.h"

namespace vell {

struct WorkerPool::Job {
  const std::function<void(std::size_t)>* fn = nullptr;
  std::size_t count = 0;
  std::atomic<std::size_t> next{0};
  std::size_t users = 0;  // workers inside the job; guarded by the pool's mutex
};

WorkerPool::WorkerPool(std::size_t threads) {
  const std::size_t n = std::max<std::size_t>(threads, 1) - 1;
  workers_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

std::size_t WorkerPool::logical_processors() {
  static const std::size_t n = usable_processors();
  return n;
}

WorkerPool& WorkerPool::embedding() {
  static WorkerPool pool(logical_processors());
  return pool;
}

WorkerPool& WorkerPool::search() {
  static WorkerPool pool(logical_processors());
  return pool;
}

// Runs one index of the job if any is left; false once all are handed out.
bool WorkerPool::run_one(Job& job) {
  const std::size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
  if (i >= job.count) return false;
  (*job.fn)(i);
  return true;
}

void WorkerPool::parallel_for(std::size_t count, const std::function<void(std::size_t)>& fn) {
  if (count == 0) return;
  if (count == 1 || workers_.empty()) {
    for (std::size_t i = 0; i < count; ++i) fn(i);
    return;
  }
  Job job;
  job.fn = &fn;
  job.count = count;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(&job);
  }
  if (count - 1 >= workers_.size())
    wake_.notify_all();
  else
    for (std::size_t i = 0; i + 1 < count; ++i) wake_.notify_one();

  while (run_one(job)) {
  }
  // Once the job is out of the queue no worker can join it; the ones inside
  // have finished every index they took when they leave.
  std::unique_lock lock(mutex_);
  jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
  idle_.wait(lock, [&] { return job.users == 0; });
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    Job* job = nullptr;
    wake_.wait(lock, [&] {
      if (stopping_) return true;
      for (Job* j : jobs_)
        if (j->next.load(std::memory_order_relaxed) < j->count) {
          job = j;
          return true;
        }
      return false;
    });
    if (stopping_) return;
    ++job->users;
    lock.unlock();
    while (run_one(*job)) {
    }
    lock.lock();
    if (--job->users == 0) idle_.notify_all();
  }
}

}  // namespace vell
