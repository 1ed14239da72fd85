/*
 * Counts bytes held against a limit under one mutex: acquire blocks until its amount fits, and
 * release or set_limit wakes the waiters to check again.
 */
#include "core/memory_budget.h"

#include <algorithm>

#include "core/system_limits.h"

namespace vell {

namespace {

constexpr std::uint64_t kMB = 1024 * 1024;
constexpr std::uint64_t kMaxEmbeddingBudget = 1536 * kMB;
constexpr std::uint64_t kMinEmbeddingBudget = 64 * kMB;

}  // namespace

MemoryBudget::MemoryBudget(std::uint64_t limit) : limit_(std::max<std::uint64_t>(limit, 1)) {}

MemoryBudget& MemoryBudget::embedding() {
  static MemoryBudget budget([] {
    std::uint64_t limit = kMaxEmbeddingBudget;
    // With 100 MB available this gives 50 MB, which the floor below raises to 64 MB.
    if (const auto available = available_memory()) limit = std::min(limit, *available / 2);
    return std::max(limit, kMinEmbeddingBudget);
  }());
  return budget;
}

std::uint64_t MemoryBudget::acquire(std::uint64_t bytes) {
  std::unique_lock lock(mutex_);
  bytes = std::max<std::uint64_t>(bytes, 1);
  // With limit 100 and 30 held, a request for 80 waits; 500 counts as 100, so it waits until held_
  // is 0.
  freed_.wait(lock, [&] { return held_ == 0 || held_ + std::min(bytes, limit_) <= limit_; });
  // Only an oversized run alone gets here with more than the limit.
  const std::uint64_t take = std::min(bytes, limit_);
  held_ += take;
  high_water_ = std::max(high_water_, held_);
  return take;
}

void MemoryBudget::release(std::uint64_t held) {
  {
    std::lock_guard lock(mutex_);
    // Clamped, so releasing too much cannot wrap the unsigned count.
    held_ -= std::min(held, held_);
  }
  // Waiters need different amounts; waking only one might pick one that still does not fit.
  freed_.notify_all();
}

std::uint64_t MemoryBudget::limit() const {
  std::lock_guard lock(mutex_);
  return limit_;
}

void MemoryBudget::set_limit(std::uint64_t limit) {
  {
    std::lock_guard lock(mutex_);
    limit_ = std::max<std::uint64_t>(limit, 1);
  }
  freed_.notify_all();
}

std::uint64_t MemoryBudget::high_water() const {
  std::lock_guard lock(mutex_);
  return high_water_;
}

void MemoryBudget::reset_high_water() {
  std::lock_guard lock(mutex_);
  // Amounts still held count towards the new peak.
  high_water_ = held_;
}

}  // namespace vell
