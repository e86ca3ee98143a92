// The memory limit of the process's control group, read from a fake /proc/self and group tree
// for cgroup v2 and v1, and the anonymous memory the process holds.

#include "platform/host/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fake_control_group.h"
#include "support/temp_dir.h"

namespace platform::host {
namespace {

// The wanted limit is in bytes, with 0 for none.
struct LimitCase {
  const char* name;
  FakeControlGroup tree;
  std::uint64_t want;
};

TEST(MemoryLimit, TheTightestOfTheGroupAndItsAncestors) {
  const char* v2Mount = kV2Mount;
  const char* v1Mounts = kV1Mounts;
  const std::uint64_t mib = 1 << 20;
  // The smallest limit found is wanted: memory.high at 512 MiB wins over memory.max at 1024, and a
  // job's 768 MiB applies to a step that has "max". In v1 no limit is written as a number,
  // 9223372036854771712, which is 2^63 less one page of 4096 bytes, and has to come out as 0 too.
  // Text that isn't a number also gives 0.
  const LimitCase cases[] = {
      {"v2 memory.max",
       "0::/job\n",
       v2Mount,
       {{"/sys/fs/cgroup/job/memory.max", "805306368\n"}},
       768 * mib},
      {"v2 no limit", "0::/job\n", v2Mount, {{"/sys/fs/cgroup/job/memory.max", "max\n"}}, 0},
      {"v2 memory.high below memory.max",
       "0::/job\n",
       v2Mount,
       {{"/sys/fs/cgroup/job/memory.max", "1073741824\n"},
        {"/sys/fs/cgroup/job/memory.high", "536870912\n"}},
       512 * mib},
      {"v2 a parent's limit is tighter (a Slurm job around its step)",
       "0::/slurm/job_1/step_0\n",
       v2Mount,
       {{"/sys/fs/cgroup/slurm/job_1/step_0/memory.max", "max\n"},
        {"/sys/fs/cgroup/slurm/job_1/memory.max", "805306368\n"}},
       768 * mib},
      {"v2 inside a container's namespace",
       "0::/\n",
       "30 23 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/memory.max", "2147483648\n"}},
       2048 * mib},
      {"v1 limit_in_bytes",
       "5:memory:/job\n4:cpu,cpuacct:/job\n",
       v1Mounts,
       {{"/sys/fs/cgroup/memory/job/memory.limit_in_bytes", "805306368\n"}},
       768 * mib},
      {"v1 no limit (the largest page count)",
       "5:memory:/job\n",
       v1Mounts,
       {{"/sys/fs/cgroup/memory/job/memory.limit_in_bytes", "9223372036854771712\n"}},
       0},
      {"v1 and a v2 hierarchy without the memory controller",
       "5:memory:/job\n0::/\n",
       "31 23 0:27 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
       "33 23 0:29 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/memory/job/memory.limit_in_bytes", "1073741824\n"}},
       1024 * mib},
      {"no control group", "", "", {}, 0},
      {"a memory.max that makes no sense",
       "0::/job\n",
       v2Mount,
       {{"/sys/fs/cgroup/job/memory.max", "lots\n"}},
       0},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const support::TempDir root;
    // The files go under this case's own root, which is removed at the end of the round, so no
    // limit carries over to the next case.
    layOut(root, c.tree);
    EXPECT_EQ(cgroupMemoryLimit(root.dir()), c.want);
  }
}

TEST(MemoryLimit, AnonymousMemoryCountsWhatIsTouched) {
  const std::uint64_t before = anonymousMemory();
  EXPECT_GT(before, 0u);
  const std::size_t bytes = std::size_t{64} << 20;
  // This form of new leaves the bytes uninitialised. A large block gets its physical pages only
  // when they are written, so allocating it alone would hardly move the count.
  std::unique_ptr<char[]> block(new char[bytes]);
  std::memset(block.get(), 1, bytes);
  // Half of the 64 MiB is asked for, not all of it, which leaves room for other memory that the
  // process gives back between the two readings.
  EXPECT_GE(anonymousMemory(), before + bytes / 2);
  // Reading the block after the measurement makes its contents needed, so the fill can't be
  // dropped as unused and the block is still held when the memory is counted.
  EXPECT_EQ(block[bytes - 1], 1);
}

}  // namespace
}  // namespace platform::host
