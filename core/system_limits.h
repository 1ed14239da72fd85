// The processors and the memory this process may use: the CPU affinity mask,
// cgroup (v2 and v1) CPU quotas and memory limits, /proc/meminfo, and the
// kernel's transparent-huge-page mode. The parsers take the contents of those
// files so they can be checked on text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vell {

// Processors this process may run on: the affinity mask, lowered to a cgroup
// CPU quota where one is set (rounded up). At least 1.
std::size_t usable_processors();

// Bytes this process could still allocate without pressure: MemAvailable,
// lowered to the room left under a cgroup memory limit. None when unknown.
std::optional<std::uint64_t> available_memory();

// The kernel's transparent-huge-page mode: the text of
// /sys/kernel/mm/transparent_hugepage/enabled ("always [madvise] never"),
// empty when the kernel has none.
std::string transparent_huge_page_mode();

// cgroup v2 cpu.max ("QUOTA PERIOD" or "max PERIOD"): the processors the quota
// amounts to, rounded up; none for "max" or text that does not parse.
std::optional<std::size_t> cpu_max_processors(std::string_view cpu_max);

// cgroup v1 cpu.cfs_quota_us and cpu.cfs_period_us: the same; none for -1.
std::optional<std::size_t> cfs_quota_processors(std::string_view quota_us,
                                                std::string_view period_us);

// The MemAvailable line of /proc/meminfo, in bytes.
std::optional<std::uint64_t> meminfo_available(std::string_view meminfo);

// A cgroup memory limit or usage file (memory.max, memory.current,
// memory.limit_in_bytes): the number, none for "max" or text that does not parse.
std::optional<std::uint64_t> cgroup_bytes(std::string_view text);

// The path of this process's cgroup from /proc/self/cgroup: the v2 line
// ("0::/path") when `controller` is empty, else the v1 line whose controller
// list holds `controller`.
std::optional<std::string> cgroup_path(std::string_view proc_self_cgroup,
                                       std::string_view controller);

}  // namespace vell
