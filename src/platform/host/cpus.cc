/*
 * Works out how many threads the process may use: the CPUs of its affinity mask, capped by
 * kMaxThreads and by the quota of its control groups. The group path in /proc/self/cgroup is
 * joined with the matching mount from mountinfo to find the group's folder, and quotas are read
 * from there up to the mount point, the tightest one counting. That number is worked out once and
 * kept, while a budget set above 0 takes its place for as long as it stands.
 */
#include "platform/host/cpus.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace platform::host {
namespace {

constexpr int kMaxThreads = 256;

std::atomic<int> gBudget{0};

int affinityCount() {
  // Large machines have more CPUs than a cpu_set_t holds.
  for (int cpus = 1024; cpus <= (1 << 16); cpus *= 4) {
    cpu_set_t* set = CPU_ALLOC(static_cast<std::size_t>(cpus));
    if (!set) break;
    const std::size_t size = CPU_ALLOC_SIZE(static_cast<std::size_t>(cpus));
    CPU_ZERO_S(size, set);
    const int status = sched_getaffinity(0, size, set);
    const int count = status == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (status == 0 && count > 0) return count;
    // EINVAL means the set is smaller than the kernel's own mask, so the next round tries one four
    // times as large; another error would only repeat.
    if (status != 0 && errno != EINVAL) break;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(std::min<long>(online, kMaxThreads)) : 1;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// A mount of a control-group hierarchy: where it is mounted and which group is its root.
struct Mount {
  std::string root;
  std::string point;
};

// The mount of the cgroup2 hierarchy (`controller` empty) or of the v1 hierarchy that holds
// `controller`.
bool findMount(const std::string& mountinfo, const std::string& controller, Mount* found) {
  std::ifstream in(mountinfo);
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root point options [optional...] - type source super-options
    std::istringstream fields(line);
    std::string id, parent, device, root, point, options, field;
    if (!(fields >> id >> parent >> device >> root >> point >> options)) continue;
    // The number of optional fields varies, so they are skipped up to the dash. If there is no
    // dash the stream runs dry and the next read rejects the line.
    while (fields >> field && field != "-") {
    }
    std::string type, source, super;
    if (!(fields >> type >> source >> super)) continue;
    // Whole names are compared, so that "cpu" does not match "cpuacct" or "cpuset".
    const bool wanted =
        controller.empty()
            ? type == "cgroup2"
            : type == "cgroup" && std::ranges::count(split(super, ','), controller) > 0;
    if (wanted) {
      *found = {root, point};
      return true;
    }
  }
  return false;
}

// The group's folder under its mount, from its path in /proc/self/cgroup.
std::string groupFolder(const std::string& root, const Mount& mount, const std::string& path) {
  std::string relative = path;
  // The path may begin with the group that is mounted as root, which the mount point already
  // stands for: root "/a" and path "/a/job" leave "/job".
  if (mount.root != "/" && relative.rfind(mount.root, 0) == 0) {
    relative = relative.substr(mount.root.size());
  }
  // The root group adds nothing, not even a slash, so its folder equals the top at which tightest
  // stops.
  if (relative == "/") relative.clear();
  return root + mount.point + relative;
}

// The smallest quota / period of the folder and its ancestors up to `top`, or +inf.
template <typename ReadQuota>
double tightest(std::string folder, const std::string& top, ReadQuota readQuota) {
  double limit = INFINITY;
  for (;;) {
    // A parent's quota also binds its children, so a looser one further down does not help.
    limit = std::min(limit, readQuota(folder));
    if (folder.size() <= top.size()) break;
    const auto slash = folder.find_last_of('/');
    if (slash == std::string::npos || slash < top.size()) break;
    folder.resize(slash);
  }
  return limit;
}

double quotaV2(const std::string& folder) {
  // "max 100000" or "200000 100000"
  std::istringstream in(firstLine(folder + "/cpu.max"));
  std::string quota;
  double period = 0;
  if (!(in >> quota >> period) || quota == "max" || period <= 0) return INFINITY;
  const double q = std::atof(quota.c_str());
  return q > 0 ? q / period : INFINITY;
}

double quotaV1(const std::string& folder) {
  // A missing file reads as an empty line, which atof turns into 0; like the -1 of an unlimited
  // group, that counts as no limit.
  const double quota = std::atof(firstLine(folder + "/cpu.cfs_quota_us").c_str());
  const double period = std::atof(firstLine(folder + "/cpu.cfs_period_us").c_str());
  return quota > 0 && period > 0 ? quota / period : INFINITY;
}

}  // namespace

int cgroupCpuLimit(const std::string& root) {
  std::ifstream groups(root + "/proc/self/cgroup");
  std::string line;
  double limit = INFINITY;
  while (std::getline(groups, line)) {
    // hierarchy:controllers:path
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    Mount mount;
    // The cgroup2 line has hierarchy 0 and no controllers, as in "0::/job"; a v1 line names them,
    // as in "4:cpu,cpuacct:/job".
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      if (!findMount(root + "/proc/self/mountinfo", "", &mount)) continue;
      limit =
          std::min(limit, tightest(groupFolder(root, mount, path), root + mount.point, quotaV2));
    } else if (std::ranges::count(split(controllers, ','), "cpu") > 0) {
      if (!findMount(root + "/proc/self/mountinfo", "cpu", &mount)) continue;
      limit =
          std::min(limit, tightest(groupFolder(root, mount, path), root + mount.point, quotaV1));
    }
  }
  // 0 tells the caller that no quota applies.
  if (!std::isfinite(limit)) return 0;
  // Rounded up: 150000 per 100000 is 1.5 and gives 2, and 0.5 gives 1. The small subtraction keeps
  // a rounding error just above a whole number from adding a thread.
  return static_cast<int>(std::clamp(std::ceil(limit - 1e-9), 1.0, double{kMaxThreads}));
}

int availableCpus() {
  // Later changes to the affinity or the quota go unseen.
  static const int cpus = [] {
    int n = std::min(affinityCount(), kMaxThreads);
    const int quota = cgroupCpuLimit();
    if (quota > 0) n = std::min(n, quota);
    return std::max(n, 1);
  }();
  return cpus;
}

int threadBudget() {
  const int n = gBudget.load(std::memory_order_relaxed);
  return n > 0 ? n : availableCpus();
}

void setThreadBudget(int threads) {
  // 0 or a negative number removes the budget, and 1000 becomes 256. Relaxed order is enough
  // because no other data is published through this number.
  gBudget.store(std::clamp(threads, 0, kMaxThreads), std::memory_order_relaxed);
}

}  // namespace platform::host
