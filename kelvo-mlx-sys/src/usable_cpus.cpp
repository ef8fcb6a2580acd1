/*
 * Works out how many CPUs this process may use, as a count of at least 1. The count starts from
 * the scheduler affinity mask, or from the online CPUs when the mask can't be read, and is then
 * lowered to the tightest cgroup CPU quota. The quota comes from matching the process's group
 * paths with the mount table, then walking each group directory upwards. Parsing works on views
 * into text the caller holds, and quota files are read through a callback, so the search itself
 * opens no file directly.
 */
#include "kelvo_mlx_sys/usable_cpus.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <vector>

namespace kelvo_mlx_sys {

namespace {

// Keeps empty pieces, so "a,,b" gives three and an empty text gives one empty piece. The pieces
// point into `text` and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t at = 0;
  for (;;) {
    const size_t end = text.find(sep, at);
    out.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return out;
    at = end + 1;
  }
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view line : split(text, '\n')) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Compares whole entries: "cpu" is found in "cpu,cpuacct" but not in "cpuset,cpuacct", which a
// substring search would accept.
bool has_token(std::string_view list, std::string_view token) {
  for (std::string_view t : split(list, ',')) {
    if (t == token) return true;
  }
  return false;
}

// The whole text must be a number once trailing spaces and newlines are gone, so "max" or "12x"
// gives none. A quota of "-1" parses as -1, and cpus_of_quota then turns it into no limit.
std::optional<int64_t> parse_i64(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

// ceil(quota / period) for a positive quota and period, else none (no limit).
std::optional<int> cpus_of_quota(std::optional<int64_t> quota, std::optional<int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  // Rounds up: a quota of 150000 over a period of 100000 gives 249999 / 100000 = 2 CPUs.
  return static_cast<int>(std::max<int64_t>(1, (*quota + *period - 1) / *period));
}

// Mount points in mountinfo write space, tab, newline and backslash as \ooo.
std::string unescape_mount_path(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape needs the backslash and three more characters. "\040" becomes 0 * 64 + 4 * 8 + 0 =
    // 32, a space; anything shorter or not octal is copied as it stands.
    if (text[i] == '\\' && text.size() - i >= 4) {
      const std::string_view digits = text.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

struct CgroupMount {
  std::string root;  // the group the mount shows at its mount point
  std::string mount_point;
};

// The mount of cgroup2 (`v2`), or of the cgroup v1 hierarchy that carries the cpu controller.
std::optional<CgroupMount> find_mount(std::string_view mountinfo, bool v2) {
  for (std::string_view line : lines(mountinfo)) {
    // The number of optional fields before " - " varies, so the fields after it can only be found
    // from this separator. Splitting on spaces is sound because spaces within paths are escaped.
    const size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const std::vector<std::string_view> head = split(line.substr(0, dash), ' ');
    const std::vector<std::string_view> tail = split(line.substr(dash + 3), ' ');
    if (head.size() < 5 || tail.size() < 3) continue;
    const bool match = v2 ? tail[0] == "cgroup2" : tail[0] == "cgroup" && has_token(tail[2], "cpu");
    if (match) return CgroupMount{unescape_mount_path(head[3]), unescape_mount_path(head[4])};
  }
  return std::nullopt;
}

// The quota of one group directory, none when it sets none.
std::optional<int> group_limit(const std::string& dir, bool v2, const ReadTextFile& read) {
  if (v2) {
    const std::optional<std::string> text = read(dir + "/cpu.max");
    if (!text) return std::nullopt;
    // The file holds "quota period", such as "200000 100000" for 2 CPUs. The newline stays on the
    // second part until parse_i64 strips it.
    const std::vector<std::string_view> parts = split(*text, ' ');
    if (parts.size() != 2 || parts[0] == "max") return std::nullopt;
    return cpus_of_quota(parse_i64(parts[0]), parse_i64(parts[1]));
  }
  const std::optional<std::string> quota = read(dir + "/cpu.cfs_quota_us");
  const std::optional<std::string> period = read(dir + "/cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return cpus_of_quota(parse_i64(*quota), parse_i64(*period));
}

// The tightest quota from the process's group up to the mount's root group.
std::optional<int> hierarchy_limit(const CgroupMount& mount, std::string_view group, bool v2,
                                   const ReadTextFile& read) {
  // The group path is relative to the hierarchy's root; the mount shows `root` at its mount
  // point. A group outside what the mount shows (another namespace's view) reads the mount's
  // own directory only.
  std::string_view rel;
  // `rel` is the group's path below the mount point: root "/a" and group "/a/b" give "/b". The
  // test for '/' after the prefix keeps "/a" from matching "/ab"; its index is in range because
  // the group is longer than the root there.
  if (mount.root == "/") {
    rel = group;
  } else if (group == mount.root || (group.starts_with(mount.root) && group[mount.root.size()] == '/')) {
    rel = group.substr(mount.root.size());
  }
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  // A parent's quota also binds its children, so "/a/b" is checked as "/a/b", "/a" and then the
  // mount point itself, keeping the smallest. A level without a quota leaves the limit unchanged.
  std::optional<int> limit;
  for (;;) {
    if (std::optional<int> here = group_limit(mount.mount_point + std::string(rel), v2, read)) {
      limit = limit ? std::min(*limit, *here) : *here;
    }
    if (rel.empty()) return limit;
    rel = rel.substr(0, rel.rfind('/'));
  }
}

// Reads to the end of the stream instead of asking for a size, since files under /proc report a
// size of zero.
std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::optional<int> cgroup_cpu_limit(std::string_view proc_self_cgroup, std::string_view mountinfo,
                                    const ReadTextFile& read) {
  std::optional<int> limit;
  for (std::string_view line : lines(proc_self_cgroup)) {
    // hierarchy-id:controllers:path; cgroup v2 is "0::path".
    const size_t first = line.find(':');
    // Only the first two colons separate fields, so a group path containing a colon stays whole.
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view group = line.substr(second + 1);
    const bool v2 = id == "0" && controllers.empty();
    if (!v2 && !has_token(controllers, "cpu")) continue;
    const std::optional<CgroupMount> mount = find_mount(mountinfo, v2);
    if (!mount) continue;
    // With v1 and v2 hierarchies mounted side by side, more than one line can yield a quota; the
    // smallest wins.
    if (std::optional<int> here = hierarchy_limit(*mount, group, v2, read)) {
      limit = limit ? std::min(*limit, *here) : *here;
    }
  }
  return limit;
}

int usable_cpus() {
  int cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails when the kernel's CPU mask is larger than cpu_set_t. `cpus` then stays 0 and
  // the online count takes over.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) cpus = CPU_COUNT(&set);
  if (cpus <= 0) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    cpus = online > 0 ? static_cast<int>(online) : 1;
  }
  const std::optional<std::string> cgroup = read_small_file("/proc/self/cgroup");
  const std::optional<std::string> mountinfo = read_small_file("/proc/self/mountinfo");
  if (cgroup && mountinfo) {
    if (std::optional<int> limit = cgroup_cpu_limit(*cgroup, *mountinfo, read_small_file)) {
      // A quota can only lower the count: 16 CPUs in the mask with a limit of 4 give 4, while 2
      // with a limit of 4 stay 2.
      cpus = std::min(cpus, *limit);
    }
  }
  return std::max(1, cpus);
}

}  // namespace kelvo_mlx_sys
