#include "app/huge_page_heap.h"

#include <gtest/gtest.h>

namespace vell {
namespace {

constexpr const char* kMadvise = "always [madvise] never\n";

TEST(HugePageHeap, TunablesToSetForEachKernelModeAndEarlierValue) {
  struct Case {
    const char* current;
    const char* mode;
    std::optional<std::string> want;
  } cases[] = {
      {nullptr, kMadvise, "glibc.malloc.hugetlb=1"},
      {"", kMadvise, "glibc.malloc.hugetlb=1"},
      // Other tunables stay as they are.
      {"glibc.malloc.arena_max=2", kMadvise, "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1"},
      // Set already, by a restart or by the user (who may have turned it off).
      {"glibc.malloc.hugetlb=1", kMadvise, std::nullopt},
      {"glibc.malloc.arena_max=2:glibc.malloc.hugetlb=0", kMadvise, std::nullopt},
      // The kernel gives huge pages unasked, never, or has none.
      {nullptr, "[always] madvise never\n", std::nullopt},
      {nullptr, "always madvise [never]\n", std::nullopt},
      {nullptr, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.current ? c.current : "(unset)") + " / " + c.mode);
    EXPECT_EQ(tunables_with_huge_page_heap(c.current, c.mode), c.want);
  }
}

}  // namespace
}  // namespace vell
