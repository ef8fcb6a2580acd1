// The CPUs the kernel pool is sized from: the affinity mask and the cgroup CPU quotas.
#include "kelvo_mlx_sys/usable_cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace kelvo_mlx_sys {
namespace {

// Mountinfo fields: the fourth is the root of the mount within its hierarchy, the fifth the mount
// point. With root "/", a group path such as /app is looked up directly below /sys/fs/cgroup.
constexpr char kV2Mounts[] =
    "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw\n";
// Only the cpu,cpuacct mount carries CPU quotas. The tmpfs parent is not a cgroup mount, and
// cpuset is a separate controller whose name merely starts with the same letters, so a prefix
// match on "cpu" would confuse the two.
constexpr char kV1Mounts[] =
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "34 32 0:31 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n";

// One simulated machine: the text of /proc/self/cgroup, the text of mountinfo, and the files that
// exist, keyed by full path. An empty limit means that no quota applies.
struct Case {
  const char* name;
  const char* cgroup;
  std::string mountinfo;
  std::map<std::string, std::string> files;
  std::optional<int> limit;
};

TEST(UsableCpus, CgroupQuotaTable) {
  // A limit is quota over period, rounded up: 150000 / 100000 = 1.5 gives 2, and 50000 / 100000 =
  // 0.5 gives 1.
  const Case cases[] = {
      {"v2 quota of 1.5 CPUs rounds up",
       "0::/user.slice/app\n",
       kV2Mounts,
       {{"/sys/fs/cgroup/user.slice/app/cpu.max", "150000 100000\n"}},
       2},
      {"v2 half a CPU is one", "0::/app\n", kV2Mounts, {{"/sys/fs/cgroup/app/cpu.max", "50000 100000\n"}}, 1},
      {"v2 no quota anywhere",
       "0::/user.slice/app\n",
       kV2Mounts,
       {{"/sys/fs/cgroup/user.slice/app/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/user.slice/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v2 the tighter parent wins",
       "0::/user.slice/app\n",
       kV2Mounts,
       {{"/sys/fs/cgroup/user.slice/app/cpu.max", "400000 100000\n"},
        {"/sys/fs/cgroup/user.slice/cpu.max", "200000 100000\n"}},
       2},
      {"v2 container: the mount shows its own group",
       "0::/docker/abc\n",
       "30 23 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/cpu.max", "300000 100000"}},
       3},
      {"v2 mount point with a blank",
       "0::/app\n",
       "30 23 0:26 / /mnt/cg\\040two rw - cgroup2 cgroup2 rw\n",
       {{"/mnt/cg two/app/cpu.max", "100000 100000"}},
       1},
      {"v2 unreadable quota",
       "0::/app\n",
       kV2Mounts,
       {{"/sys/fs/cgroup/app/cpu.max", "lots 100000"}},
       std::nullopt},
      {"v1 cpu hierarchy quota",
       "4:cpu,cpuacct:/job\n3:cpuset:/\n",
       kV1Mounts,
       {{"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "200000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       2},
      {"v1 quota -1 is none",
       "4:cpu,cpuacct:/job\n",
       kV1Mounts,
       {{"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1 cpuset alone is not a quota", "3:cpuset:/job\n", kV1Mounts, {}, std::nullopt},
      {"hybrid: the v1 quota counts beside v2",
       "4:cpu,cpuacct:/\n0::/\n",
       std::string(kV1Mounts) + "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "100000"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "50000"},
        {"/sys/fs/cgroup/unified/cpu.max", "max 100000"}},
       2},
      {"no cgroup mount", "0::/app\n", "", {{"/sys/fs/cgroup/app/cpu.max", "100000 100000"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    // A path outside the table reads as missing, so a quota is found only if the code under test
    // builds exactly the path listed.
    const ReadTextFile read = [&](const std::string& path) -> std::optional<std::string> {
      auto it = c.files.find(path);
      if (it == c.files.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(cgroup_cpu_limit(c.cgroup, c.mountinfo, read), c.limit) << c.name;
  }
}

// Has the shape of ReadTextFile, so the real files go through the same parser as the table. It
// reads to the end of the stream because procfs files report a size of 0.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A thread pinned to one or two CPUs counts those, whatever the machine has online.
TEST(UsableCpus, FollowTheAffinityMask) {
  // Pid 0 means the calling thread. Pinning picks from this mask because the process may already
  // be barred from some of the online CPUs.
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) allowed.push_back(cpu);
  }
  ASSERT_FALSE(allowed.empty());
  // The test machine may itself run under a quota, which the expectation below has to include.
  const std::optional<int> quota = cgroup_cpu_limit(
      read_file("/proc/self/cgroup").value_or(""), read_file("/proc/self/mountinfo").value_or(""), read_file);
  for (size_t n : {size_t{1}, size_t{2}}) {
    if (allowed.size() < n) continue;
    int counted = 0;
    // Affinity belongs to a thread, so a short-lived one is pinned and the test thread keeps its
    // full mask. The count must be taken inside it.
    std::thread pinned([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (size_t i = 0; i < n; ++i) CPU_SET(allowed[i], &set);
      // A failed assertion returns from the lambda only, leaving counted at 0.
      ASSERT_EQ(sched_setaffinity(0, sizeof(set), &set), 0);
      counted = usable_cpus();
    });
    // The join also makes the write to counted visible here.
    pinned.join();
    // Without a quota the minimum is n itself; with n = 2 and a quota of 1 the expected count is
    // 1.
    EXPECT_EQ(counted, std::min(static_cast<int>(n), quota.value_or(static_cast<int>(n)))) << n << " CPUs";
  }
}

}  // namespace
}  // namespace kelvo_mlx_sys
