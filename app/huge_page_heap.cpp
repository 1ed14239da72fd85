/*
 * Decides whether the process should run with a huge-page heap and, if so, executes it again with
 * the tunable set. The new process finds the tunable in its environment and does not restart
 * again. Work done before use_huge_page_heap is lost in a restart, so the call belongs at the very
 * start.
 */
#include "app/huge_page_heap.h"

#include <unistd.h>

#include <cstdlib>

#include "core/system_limits.h"

namespace vell {
namespace {

constexpr std::string_view kTunable = "glibc.malloc.hugetlb";
constexpr std::string_view kOn = "glibc.malloc.hugetlb=1";

}  // namespace

std::optional<std::string> tunables_with_huge_page_heap(const char* current,
                                                        std::string_view thp_mode) {
  // "always" gives the heap huge pages unasked, "never" refuses them.
  if (thp_mode.find("[madvise]") == std::string_view::npos) return std::nullopt;
  const std::string_view set = current ? current : "";
  // Matches the name with any value, so a user's "=0" is respected.
  if (set.find(kTunable) != std::string_view::npos) return std::nullopt;
  std::string value(set);
  if (!value.empty()) value += ':';
  value += kOn;
  return value;
}

void use_huge_page_heap(char** argv) {
  const char* current = std::getenv("GLIBC_TUNABLES");
  const std::optional<std::string> value =
      tunables_with_huge_page_heap(current, transparent_huge_page_mode());
  if (!value) return;
  // Copied, since setenv may invalidate the pointer from getenv.
  const std::optional<std::string> before =
      current ? std::optional<std::string>(current) : std::nullopt;
  if (setenv("GLIBC_TUNABLES", value->c_str(), 1) != 0) return;
  // Returns only on failure.
  execv("/proc/self/exe", argv);
  // Not restarted: leave the environment as it was for the processes we start.
  if (before)
    setenv("GLIBC_TUNABLES", before->c_str(), 1);
  else
    unsetenv("GLIBC_TUNABLES");
}

bool huge_page_heap() {
  const char* set = std::getenv("GLIBC_TUNABLES");
  return set && std::string_view(set).find(kOn) != std::string_view::npos;
}

}  // namespace vell
