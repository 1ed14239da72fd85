/*
 * Checks that parallel_for runs each index exactly once, returns after the last one, and finishes
 * when several threads share a pool or a loop body starts another loop.
 */
#include "core/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vell {
namespace {

TEST(WorkerPool, RunsEveryIndexOnceAndReturnsAfterAll) {
  WorkerPool pool(4);
  // Counts below, at and above the four threads, with zero as the empty loop.
  for (std::size_t count : {0u, 1u, 2u, 3u, 4u, 5u, 100u, 10000u}) {
    std::vector<std::atomic<int>> hits(count);
    pool.parallel_for(count, [&](std::size_t i) { hits[i].fetch_add(1); });
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(hits[i].load(), 1) << count << " " << i;
  }
}

TEST(WorkerPool, CallersShareThePoolAndNestedLoopsFinish) {
  WorkerPool pool(3);
  std::atomic<long> total{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 6; ++c)
    callers.emplace_back([&] {
      for (int round = 0; round < 50; ++round)
        pool.parallel_for(8, [&](std::size_t) {
          // A loop inside a loop: the inner caller works on its own loop.
          pool.parallel_for(4, [&](std::size_t j) { total.fetch_add(static_cast<long>(j)); });
        });
    });
  for (auto& t : callers) t.join();
  // The inner loop adds 6 for each of the 6 * 50 * 8 = 2400 outer indexes, 14400 in total.
  EXPECT_EQ(total.load(), 6L * 50 * 8 * (0 + 1 + 2 + 3));
}

TEST(WorkerPool, SingleThreadPoolRunsOnTheCaller) {
  WorkerPool pool(1);
  EXPECT_EQ(pool.threads(), 1u);
  const auto caller = std::this_thread::get_id();
  pool.parallel_for(10, [&](std::size_t) { EXPECT_EQ(std::this_thread::get_id(), caller); });
}

}  // namespace
}  // namespace vell
