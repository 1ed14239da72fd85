// The state's lock serves its takers in the order they asked: a command that
// waits is not overtaken by an ingest that lets the lock go and takes it again.
#include "app/fair_mutex.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Waits until the thread `tid` of this process sleeps (blocked in lock()).
void wait_until_blocked(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  for (;;) {
    std::ifstream in(path);
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto end = stat.rfind(')');
    if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S') return;
    std::this_thread::sleep_for(1ms);
  }
}

// Starts a thread that records `name` in `order` once it holds the lock, and
// returns when it waits in lock(): after its last step before lock(), the only
// place it can sleep is there.
std::thread blocked_taker(vell::FairMutex& m, std::vector<std::string>& order, std::string name) {
  std::atomic<pid_t> tid = 0;
  std::thread t([&m, &order, name, &tid] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    m.lock();
    order.push_back(name);
    m.unlock();
  });
  while (tid == 0) std::this_thread::yield();
  wait_until_blocked(tid);
  return t;
}

TEST(FairMutex, WaitingTakersAreServedInTheOrderTheyAskedBeforeTheHolderTakesItAgain) {
  vell::FairMutex m;
  std::vector<std::string> order;
  m.lock();
  std::vector<std::thread> takers;
  for (const char* name : {"first", "second", "third"})
    takers.push_back(blocked_taker(m, order, name));
  // A sliced ingest lets the lock go and takes it again at once.
  m.unlock();
  m.lock();
  order.push_back("holder again");
  m.unlock();
  for (auto& t : takers) t.join();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third", "holder again"}));
}

TEST(FairMutex, TryLockFailsWhileAnotherThreadHoldsItAndTakesItWhenFree) {
  vell::FairMutex m;
  m.lock();
  EXPECT_FALSE(std::async(std::launch::async, [&] { return m.try_lock(); }).get());
  m.unlock();
  EXPECT_TRUE(std::async(std::launch::async, [&] { return m.try_lock(); }).get());
  // Taken by the other thread: held now.
  EXPECT_FALSE(m.try_lock());
  m.unlock();
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

// Every unlock must let the next ticket in, whichever waiter that is: an unlock
// that woke a single waiter could wake the wrong one and leave all asleep.
TEST(FairMutex, ManyThreadsTakingItInALoopAllFinishAndExcludeEachOther) {
  vell::FairMutex m;
  constexpr int kThreads = 16, kRounds = 3000;
  long counter = 0;  // guarded by m only
  std::atomic<int> inside = 0;
  std::atomic<bool> overlapped = false;
  auto work = std::async(std::launch::async, [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          if ((i + t) % 3 == 0) {
            while (!m.try_lock()) std::this_thread::yield();
          } else {
            m.lock();
          }
          if (inside.fetch_add(1) != 0) overlapped = true;
          ++counter;
          // Long enough inside for the others to queue up behind.
          if (i % 4 == 0) std::this_thread::yield();
          inside.fetch_sub(1);
          m.unlock();
        }
      });
    for (auto& t : threads) t.join();
  });
  if (work.wait_for(30s) != std::future_status::ready) {
    std::fprintf(stderr, "the takers did not finish within 30 s: a waiter was never woken\n");
    std::_Exit(1);
  }
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

}  // namespace
