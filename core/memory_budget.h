// Working memory that embedding runs may hold at once, shared by every
// embedding call of the process: a question's embedding and an ingest's may
// overlap, and the two together stay inside one limit. A run states its
// estimate before it starts and waits until that fits beside the others.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vell {

class MemoryBudget {
 public:
  explicit MemoryBudget(std::uint64_t limit);
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // The process's budget for embedding runs, made on first use: 1.5 GB or half
  // the memory available to the process, whichever is smaller (at least 64 MB).
  // It does not grow with the number of processors.
  static MemoryBudget& embedding();

  // Waits until `bytes` fit beside what is held, then holds them and returns
  // the amount held. More than the limit waits for an empty budget and holds
  // the whole limit, so one oversized run still goes, alone.
  std::uint64_t acquire(std::uint64_t bytes);
  void release(std::uint64_t held);

  std::uint64_t limit() const;
  // Tests and benchmarks try other limits; runs already holding keep theirs.
  void set_limit(std::uint64_t limit);

  // The most held at once since the last reset.
  std::uint64_t high_water() const;
  void reset_high_water();

 private:
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t limit_;
  std::uint64_t held_ = 0;
  std::uint64_t high_water_ = 0;
};

// Holds an amount of a budget for the lifetime of the object.
class BudgetHold {
 public:
  BudgetHold(MemoryBudget& budget, std::uint64_t bytes)
      : budget_(budget), held_(budget.acquire(bytes)) {}
  ~BudgetHold() { budget_.release(held_); }
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;

 private:
  MemoryBudget& budget_;
  std::uint64_t held_;
};

}  // namespace vell
