// The CPUs this process may use: the calling thread's affinity mask (taskset, cpuset), further
// limited by a CPU quota of its control group (cgroup v2 `cpu.max`, cgroup v1
// `cpu.cfs_quota_us` / `cpu.cfs_period_us`) on its own group or any group above it. A quota of
// Q µs per period P µs allows ceil(Q / P) CPUs. The online count says nothing of either: under
// `taskset -c 6-7` it still reads 8.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo_mlx_sys {

// Reads a whole small file; none when it cannot be read.
using ReadTextFile = std::function<std::optional<std::string>(const std::string& path)>;

// The CPUs the tightest CPU quota of this process's control groups allows, none without a
// quota. `proc_self_cgroup` and `mountinfo` are the texts of /proc/self/cgroup and
// /proc/self/mountinfo; the quota files are read through `read`.
std::optional<int> cgroup_cpu_limit(std::string_view proc_self_cgroup, std::string_view mountinfo,
                                    const ReadTextFile& read);

// CPUs in the calling thread's affinity mask (the online count when it cannot be read), capped
// by cgroup_cpu_limit of this process; at least 1.
int usable_cpus();

}  // namespace kelvo_mlx_sys
