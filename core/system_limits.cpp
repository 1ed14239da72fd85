/*
 * Works out how many processors and how many bytes of memory this process may use, from the CPU
 * affinity mask, /proc and the cgroup files of both versions. Small parsers turn file text into
 * optional numbers, where an empty result means "no limit known" and not an error. The two main
 * functions start from a machine-wide figure, find the process's cgroup in /proc/self/cgroup and
 * lower the figure for each limit they can read. A missing or unreadable file therefore leaves the
 * figure as it was. Nothing is cached, so each call reads the files again.
 */
#include "core/system_limits.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>

namespace vell {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Accepts only text that is a number from end to end: from_chars skips no leading blanks, so
// callers trim first, and empty text, a word such as "max", trailing characters or an overflow
// give nullopt.
template <class T>
std::optional<T> number(std::string_view s) {
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Rounds up, so a fractional share still counts as a whole processor: 150000 over 100000 gives
// 249999 / 100000 = 2. A quota of -1, which cgroup v1 uses for "unlimited", gives nullopt.
std::optional<std::size_t> quota_processors(std::int64_t quota, std::int64_t period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  return static_cast<std::size_t>(std::max<std::int64_t>(1, (quota + period - 1) / period));
}

// Reads to the end of the stream instead of asking for a size first, as files under /proc report a
// size of 0. An empty file gives an empty string; only a failed open gives nullopt.
std::optional<std::string> read_small(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The directories whose limits hold for this process, innermost first: its own
// cgroup and every ancestor below the mount point.
template <class F>
void for_each_cgroup_dir(const std::string& mount, const std::string& path, F visit) {
  std::string p = path;
  for (;;) {
    visit(mount + p);
    if (p.empty() || p == "/") return;
    const std::size_t slash = p.find_last_of('/');
    // "/a/b" is followed by "/a", then "/", which is visited as the mount point itself before the
    // loop ends.
    p = slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
  }
}

}  // namespace

// Takes "quota period", so "50000 100000" gives 1. For "max 100000" the quota fails to parse,
// which yields nullopt, meaning no limit.
std::optional<std::size_t> cpu_max_processors(std::string_view cpu_max) {
  cpu_max = trim(cpu_max);
  const std::size_t space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto quota = number<std::int64_t>(cpu_max.substr(0, space));
  const auto period = number<std::int64_t>(trim(cpu_max.substr(space + 1)));
  if (!quota || !period) return std::nullopt;
  return quota_processors(*quota, *period);
}

std::optional<std::size_t> cfs_quota_processors(std::string_view quota_us,
                                                std::string_view period_us) {
  const auto quota = number<std::int64_t>(trim(quota_us));
  const auto period = number<std::int64_t>(trim(period_us));
  if (!quota || !period) return std::nullopt;
  return quota_processors(*quota, *period);
}

// The result is in bytes: "MemAvailable: 2048 kB" gives 2048 * 1024 = 2097152. Without the unit
// the number is taken as it stands.
std::optional<std::uint64_t> meminfo_available(std::string_view meminfo) {
  constexpr std::string_view key = "MemAvailable:";
  for (std::size_t start = 0; start < meminfo.size();) {
    std::size_t end = meminfo.find('\n', start);
    if (end == std::string_view::npos) end = meminfo.size();
    std::string_view line = meminfo.substr(start, end - start);
    start = end + 1;
    if (line.substr(0, key.size()) != key) continue;
    line = trim(line.substr(key.size()));
    std::uint64_t scale = 1;
    if (line.size() > 3 && line.substr(line.size() - 3) == " kB") {
      scale = 1024;
      line = trim(line.substr(0, line.size() - 3));
    }
    const auto kb = number<std::uint64_t>(line);
    if (!kb) return std::nullopt;
    return *kb * scale;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> cgroup_bytes(std::string_view text) {
  return number<std::uint64_t>(trim(text));
}

// Lines have the form id:controllers:path. An empty controller asks for the v2 entry, "0::/path";
// otherwise the name must equal one whole item of the comma-separated list, so "cpu" does not
// match "cpuset".
std::optional<std::string> cgroup_path(std::string_view proc_self_cgroup,
                                       std::string_view controller) {
  for (std::size_t start = 0; start < proc_self_cgroup.size();) {
    std::size_t end = proc_self_cgroup.find('\n', start);
    if (end == std::string_view::npos) end = proc_self_cgroup.size();
    const std::string_view line = proc_self_cgroup.substr(start, end - start);
    start = end + 1;
    const std::size_t c1 = line.find(':');
    const std::size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, c1);
    const std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
    // Split at the second colon only, so a path that contains colons stays whole.
    const std::string_view path = line.substr(c2 + 1);
    if (controller.empty()) {
      if (id == "0" && controllers.empty()) return std::string(path);
      continue;
    }
    for (std::size_t p = 0; p <= controllers.size();) {
      std::size_t q = controllers.find(',', p);
      if (q == std::string_view::npos) q = controllers.size();
      if (controllers.substr(p, q - p) == controller) return std::string(path);
      p = q + 1;
    }
  }
  return std::nullopt;
}

std::size_t usable_processors() {
  std::size_t n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<std::size_t>(CPU_COUNT(&set));
  // Reached when the affinity call fails, for instance because the kernel's mask is larger than
  // cpu_set_t. hardware_concurrency may itself return 0, hence the floor of 1 below.
  if (n == 0) n = std::thread::hardware_concurrency();
  n = std::max<std::size_t>(n, 1);

  const std::optional<std::string> self = read_small("/proc/self/cgroup");
  if (!self) return n;
  // Both versions are consulted, since a hybrid system can list v1 and v2 entries side by side.
  if (const auto v2 = cgroup_path(*self, "")) {
    for_each_cgroup_dir("/sys/fs/cgroup", *v2, [&](const std::string& dir) {
      // A quota on an ancestor also binds its descendants, so the smallest one on the way up wins.
      if (const auto text = read_small(dir + "/cpu.max"))
        if (const auto q = cpu_max_processors(*text)) n = std::min(n, *q);
    });
  }
  if (const auto v1 = cgroup_path(*self, "cpu")) {
    // Inside a container the listed path may not exist below the mount,
    // whose root is then the process's own cgroup.
    for (const std::string& dir : {"/sys/fs/cgroup/cpu" + *v1, std::string("/sys/fs/cgroup/cpu")}) {
      const auto quota = read_small(dir + "/cpu.cfs_quota_us");
      const auto period = read_small(dir + "/cpu.cfs_period_us");
      if (quota && period)
        if (const auto q = cfs_quota_processors(*quota, *period)) n = std::min(n, *q);
    }
  }
  return std::max<std::size_t>(n, 1);
}

std::optional<std::uint64_t> available_memory() {
  std::optional<std::uint64_t> avail;
  if (const auto meminfo = read_small("/proc/meminfo")) avail = meminfo_available(*meminfo);
  const auto lower = [&](std::optional<std::uint64_t> limit, std::optional<std::uint64_t> used) {
    if (!limit) return;
    // A limit of 1000 with 300 used leaves 700; usage at or above the limit leaves 0, which avoids
    // unsigned wrap-around. With unknown usage the whole limit counts as room.
    const std::uint64_t room = used && *used < *limit ? *limit - *used : used ? 0 : *limit;
    avail = avail ? std::min(*avail, room) : room;
  };
  const std::optional<std::string> self = read_small("/proc/self/cgroup");
  if (!self) return avail;
  if (const auto v2 = cgroup_path(*self, "")) {
    for_each_cgroup_dir("/sys/fs/cgroup", *v2, [&](const std::string& dir) {
      const auto max = read_small(dir + "/memory.max");
      if (!max) return;
      const auto current = read_small(dir + "/memory.current");
      // "max" does not parse as a number, so an unlimited group leaves the figure unchanged.
      lower(cgroup_bytes(*max), current ? cgroup_bytes(*current) : std::nullopt);
    });
  }
  if (const auto v1 = cgroup_path(*self, "memory")) {
    for (const std::string& dir :
         {"/sys/fs/cgroup/memory" + *v1, std::string("/sys/fs/cgroup/memory")}) {
      const auto limit = read_small(dir + "/memory.limit_in_bytes");
      const auto usage = read_small(dir + "/memory.usage_in_bytes");
      // v1 reports "no limit" as a number near 2^63.
      if (limit)
        if (const auto l = cgroup_bytes(*limit); l && *l < (std::uint64_t{1} << 62))
          lower(l, usage ? cgroup_bytes(*usage) : std::nullopt);
    }
  }
  return avail;
}

// Returns the file's text untrimmed, with the kernel's brackets around the active mode, or an
// empty string if it cannot be opened.
std::string transparent_huge_page_mode() {
  return read_small("/sys/kernel/mm/transparent_hugepage/enabled").value_or("");
}

}  // namespace vell
