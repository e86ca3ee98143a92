// The thread budget: the CPUs this process may use, from its affinity and its control group's
// quota.

#include "platform/host/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <string>
#include <vector>

#include "fake_control_group.h"
#include "support/temp_dir.h"

namespace platform::host {
namespace {

// A wanted value of 0 means that no limit applies.
struct CgroupCase {
  const char* name;
  FakeControlGroup tree;
  int want;
};

TEST(CpuBudget, ControlGroupQuotaInWholeCpus) {
  const char* v2Mount = kV2Mount;
  const char* v1Mounts = kV1Mounts;
  // The wanted value is the quota divided by the period, rounded up: 250000 / 100000 is 2.5 and
  // gives 3, 25000 / 100000 gives 1, and v1's 150000 / 100000 gives 2. With 8 CPUs for the group
  // and 3 for its parent, the parent's 3 wins. In the container case the mount's root is
  // /docker/abc but the file lies directly under the mount point.
  const CgroupCase cases[] = {
      {"v2 two CPUs", "0::/job\n", v2Mount, {{"/sys/fs/cgroup/job/cpu.max", "200000 100000\n"}}, 2},
      {"v2 no limit", "0::/job\n", v2Mount, {{"/sys/fs/cgroup/job/cpu.max", "max 100000\n"}}, 0},
      {"v2 two and a half round up",
       "0::/job\n",
       v2Mount,
       {{"/sys/fs/cgroup/job/cpu.max", "250000 100000\n"}},
       3},
      {"v2 a parent's limit is tighter",
       "0::/a/b\n",
       v2Mount,
       {{"/sys/fs/cgroup/a/b/cpu.max", "800000 100000\n"},
        {"/sys/fs/cgroup/a/cpu.max", "300000 100000\n"}},
       3},
      {"v2 a quarter of a CPU is one",
       "0::/\n",
       v2Mount,
       {{"/sys/fs/cgroup/cpu.max", "25000 100000\n"}},
       1},
      {"v2 inside a container's namespace",
       "0::/\n",
       "30 23 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/cpu.max", "400000 100000\n"}},
       4},
      {"v1 quota",
       "5:memory:/job\n4:cpu,cpuacct:/job\n",
       v1Mounts,
       {{"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "150000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       2},
      {"v1 no quota",
       "4:cpu,cpuacct:/job\n",
       v1Mounts,
       {{"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       0},
      {"no control group", "", "", {}, 0},
      {"a cpu.max that makes no sense",
       "0::/job\n",
       v2Mount,
       {{"/sys/fs/cgroup/job/cpu.max", "x\n"}},
       0},
  };
  for (const CgroupCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each case, so that files laid out for one case cannot be found by the next.
    const support::TempDir root;
    layOut(root, c.tree);
    EXPECT_EQ(cgroupCpuLimit(root.dir()), c.want);
  }
}

TEST(CpuBudget, FollowsTheAffinityAndQuotaUnlessSet) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const int affinity = CPU_COUNT(&set);
  EXPECT_GE(availableCpus(), 1);
  // Affinity is an upper bound, not the expected value, because a quota on the machine running the
  // test may lower the count further.
  EXPECT_LE(availableCpus(), affinity);
  const int quota = cgroupCpuLimit();
  // A quota of 0 stands for no limit and would make a bound that can't be met, so only a positive
  // one is compared.
  if (quota > 0) {
    EXPECT_LE(availableCpus(), quota);
  }
  setThreadBudget(0);
  EXPECT_EQ(threadBudget(), availableCpus());
  // A budget that is set is returned as given, even on a machine with fewer than 3 CPUs.
  setThreadBudget(3);
  EXPECT_EQ(threadBudget(), 3);
  // Setting 0 returns to the automatic value, which also keeps the 3 from reaching later tests in
  // this process.
  setThreadBudget(0);
  EXPECT_EQ(threadBudget(), availableCpus());
}

}  // namespace
}  // namespace platform::host
