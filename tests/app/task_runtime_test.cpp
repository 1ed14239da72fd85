/*
 * Checks that a TaskRuntime runs the tasks spawned on it, both when earlier ones throw and when it
 * is destroyed while tasks may still be queued.
 */
#include "app/task_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace {

TEST(TaskRuntime, ATaskThatThrowsDoesNotStopTheOthers) {
  vell::TaskRuntime tasks(1);
  std::atomic<int> done = 0;
  tasks.spawn([] { throw std::runtime_error("boom"); });
  // An int is no std::exception, so a handler for that type alone would miss it.
  tasks.spawn([] { throw 42; });
  for (int i = 0; i < 3; ++i) tasks.spawn([&] { ++done; });
  tasks.wait_idle();
  EXPECT_EQ(done.load(), 3);
}

TEST(TaskRuntime, DestructionFinishesQueuedTasks) {
  std::atomic<int> done = 0;
  {
    vell::TaskRuntime tasks(2);
    for (int i = 0; i < 20; ++i) tasks.spawn([&] { ++done; });
  }
  EXPECT_EQ(done.load(), 20);
}

}  // namespace
