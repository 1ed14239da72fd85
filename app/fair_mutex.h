// A lock that serves its takers in the order they asked for it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vell {

// A task that releases the lock between two slices of work and takes it again
// at once would win nearly every time against a thread that is still waking
// up on a plain mutex: the window would wait for the whole task after all.
// Here each taker draws a ticket and waits for its turn, so a command that
// asked first gets the lock first. Meets the Lockable requirements.
class FairMutex {
 public:
  void lock() {
    std::unique_lock guard(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    turn_.wait(guard, [&] { return serving_ == ticket; });
  }

  bool try_lock() {
    std::lock_guard guard(mutex_);
    if (serving_ != next_ticket_) return false;
    ++next_ticket_;
    return true;
  }

  void unlock() {
    {
      std::lock_guard guard(mutex_);
      ++serving_;
    }
    turn_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;  // the ticket the next taker draws
  std::uint64_t serving_ = 0;      // the ticket that holds or may take the lock
};

}  // namespace vell
