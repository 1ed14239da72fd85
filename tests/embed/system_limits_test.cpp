#include "core/system_limits.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/memory_budget.h"

namespace vell {
namespace {

TEST(SystemLimits, CpuMaxGivesTheProcessorsOfTheQuotaRoundedUp) {
  const struct {
    const char* text;
    std::optional<std::size_t> want;
  } cases[] = {
      {"max 100000\n", std::nullopt},     // no quota
      {"400000 100000\n", 4},             // four whole processors
      {"150000 100000\n", 2},             // one and a half needs two threads
      {"50000 100000", 1},                // less than one still runs on one
      {"  200000 100000  \n", 2},         // stray blanks
      {"", std::nullopt},                 // empty file
      {"100000", std::nullopt},           // no period
      {"-1 100000", std::nullopt},        // not a quota
      {"abc 100000", std::nullopt},       // not a number
      {"100000 0", std::nullopt},         // no period length
      {"100000 100000 7", std::nullopt},  // a third field
  };
  for (const auto& c : cases) EXPECT_EQ(cpu_max_processors(c.text), c.want) << c.text;
}

TEST(SystemLimits, CfsQuotaGivesTheProcessorsOfTheQuotaRoundedUp) {
  EXPECT_EQ(cfs_quota_processors("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(cfs_quota_processors("300000\n", "100000\n"), 3u);
  EXPECT_EQ(cfs_quota_processors("250000\n", "100000\n"), 3u);
  EXPECT_EQ(cfs_quota_processors("1000\n", "100000\n"), 1u);
  EXPECT_EQ(cfs_quota_processors("", "100000"), std::nullopt);
  EXPECT_EQ(cfs_quota_processors("300000", "0"), std::nullopt);
}

TEST(SystemLimits, CgroupPathPicksTheVersionTwoLineOrTheNamedController) {
  const std::string hybrid =
      "9:name=systemd:/\n"
      "4:memory:/app/slice\n"
      "2:cpu,cpuacct:/app/cpu\n"
      "0::/user.slice/app.scope\n";
  EXPECT_EQ(cgroup_path(hybrid, ""), "/user.slice/app.scope");
  EXPECT_EQ(cgroup_path(hybrid, "cpu"), "/app/cpu");
  EXPECT_EQ(cgroup_path(hybrid, "cpuacct"), "/app/cpu");
  EXPECT_EQ(cgroup_path(hybrid, "memory"), "/app/slice");
  EXPECT_EQ(cgroup_path(hybrid, "pids"), std::nullopt);
  EXPECT_EQ(cgroup_path("0::/\n", ""), "/");
  EXPECT_EQ(cgroup_path("4:memory:/m\n", ""), std::nullopt);
  EXPECT_EQ(cgroup_path("", "cpu"), std::nullopt);
  EXPECT_EQ(cgroup_path("garbage\n", ""), std::nullopt);
}

TEST(SystemLimits, MemoryFiguresParse) {
  const std::string meminfo =
      "MemTotal:       24576000 kB\n"
      "MemFree:         1000000 kB\n"
      "MemAvailable:   20000000 kB\n";
  EXPECT_EQ(meminfo_available(meminfo), std::uint64_t{20000000} * 1024);
  EXPECT_EQ(meminfo_available("MemTotal: 10 kB\n"), std::nullopt);
  EXPECT_EQ(meminfo_available("MemAvailable: lots\n"), std::nullopt);
  EXPECT_EQ(cgroup_bytes("max\n"), std::nullopt);
  EXPECT_EQ(cgroup_bytes("4294967296\n"), std::uint64_t{4294967296});
  EXPECT_EQ(cgroup_bytes(""), std::nullopt);
}

TEST(SystemLimits, TheLiveSystemGivesAtLeastOneProcessor) { EXPECT_GE(usable_processors(), 1u); }

TEST(MemoryBudget, HoldsWhatFitsAndLetsAnOversizedRunGoAlone) {
  MemoryBudget budget(100);
  EXPECT_EQ(budget.acquire(30), 30u);
  EXPECT_EQ(budget.acquire(40), 40u);
  EXPECT_EQ(budget.high_water(), 70u);
  budget.release(30);
  budget.release(40);
  // More than the whole budget waits for an empty budget and holds all of it.
  EXPECT_EQ(budget.acquire(1000), 100u);
  EXPECT_EQ(budget.high_water(), 100u);
  budget.release(100);
  budget.reset_high_water();
  EXPECT_EQ(budget.high_water(), 0u);
  {
    const BudgetHold hold(budget, 25);
    EXPECT_EQ(budget.high_water(), 25u);
  }
  // The hold gave its share back: the whole budget fits again at once.
  EXPECT_EQ(budget.acquire(100), 100u);
  budget.release(100);
}

}  // namespace
}  // namespace vell
