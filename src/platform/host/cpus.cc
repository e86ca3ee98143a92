/*
 * Counts the CPUs the scheduler allows the calling thread, lowers that to the control group's
 * quota and keeps the result for the rest of the process. A budget set by hand lives in one atomic
 * and replaces that count without being capped by it. The quota readers run once per group folder,
 * called from tightestGroupLimit.
 */
#include "platform/host/cpus.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "platform/host/control_group.h"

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
    // EINVAL means the set is smaller than the kernel's mask, so the next size is tried: 1024,
    // 4096, 16384, then 65536 CPUs.
    if (status != 0 && errno != EINVAL) break;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(std::min<long>(online, kMaxThreads)) : 1;
}

double quotaV2(const std::string& folder) {
  // "max 100000" or "200000 100000"
  std::istringstream in(firstLineOf(folder + "/cpu.max"));
  std::string quota;
  double period = 0;
  if (!(in >> quota >> period) || quota == "max" || period <= 0) return INFINITY;
  const double q = std::atof(quota.c_str());
  return q > 0 ? q / period : INFINITY;
}

double quotaV1(const std::string& folder) {
  // An unlimited group holds -1 here and an unreadable file parses as 0; both end as +inf.
  const double quota = std::atof(firstLineOf(folder + "/cpu.cfs_quota_us").c_str());
  const double period = std::atof(firstLineOf(folder + "/cpu.cfs_period_us").c_str());
  return quota > 0 && period > 0 ? quota / period : INFINITY;
}

}  // namespace

int cgroupCpuLimit(const std::string& root) {
  const double limit = tightestGroupLimit(root, "cpu", quotaV2, quotaV1);
  if (!std::isfinite(limit)) return 0;
  // The subtraction absorbs rounding error: 2.0000000001 gives 2, not 3. A quota of 0.5 gives 1,
  // which keeps 0 free to mean none.
  return static_cast<int>(std::clamp(std::ceil(limit - 1e-9), 1.0, double{kMaxThreads}));
}

int availableCpus() {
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
  // Negative counts become 0, the default.
  gBudget.store(std::clamp(threads, 0, kMaxThreads), std::memory_order_relaxed);
}

}  // namespace platform::host
