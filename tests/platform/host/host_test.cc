// The thread budget (affinity and control-group quota) and the work pool.

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/cpus.h"
#include "platform/host/work_pool.h"
#include "support/temp_dir.h"

namespace platform::host {
namespace {

namespace fs = std::filesystem;

// Parent directories come first because an output stream does not create them. The stream is a
// temporary, so it is flushed and closed by the end of its statement and the text is on disk
// before cgroupCpuLimit reads it.
void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// A fake /proc/self and control-group tree under a temporary root.
struct CgroupCase {
  const char* name;
  const char* cgroup;                                      // /proc/self/cgroup
  const char* mountinfo;                                   // /proc/self/mountinfo
  // Paths start with a slash because they are appended directly to the root directory's name.
  std::vector<std::pair<const char*, const char*>> files;  // under the root
  // The limit in whole CPUs, with 0 when there is none or it can't be read.
  int want;
};

TEST(CpuBudget, ControlGroupQuotaInWholeCpus) {
  // The fourth field is the part of the hierarchy that is mounted and the fifth is where it is
  // mounted. Here the mounted part is "/", so group /job is found at /sys/fs/cgroup/job.
  const char* v2Mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
  // The memory hierarchy is listed first, so the lookup has to choose the mount by its cpu
  // controller and not by position.
  const char* v1Mounts =
      "31 23 0:27 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
      "32 23 0:28 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n";
  // A quota is divided by its period and rounded up: 250000 / 100000 is 2.5 and gives 3, while
  // 25000 / 100000 is 0.25 and gives 1. With nested groups the smallest limit counts, so a parent
  // at 3 CPUs overrides a child at 8.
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
    // A fresh root per case keeps one case's control files from being found by the next.
    const support::TempDir root;
    writeFile(root.path("proc/self/cgroup"), c.cgroup);
    writeFile(root.path("proc/self/mountinfo"), c.mountinfo);
    for (const auto& [file, text] : c.files) writeFile(root.dir() + file, text);
    EXPECT_EQ(cgroupCpuLimit(root.dir()), c.want);
  }
}

// The real machine's CPU count and quota are unknown here, so the first half checks bounds, not
// exact numbers.
TEST(CpuBudget, FollowsTheAffinityAndQuotaUnlessSet) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const int affinity = CPU_COUNT(&set);
  EXPECT_GE(availableCpus(), 1);
  EXPECT_LE(availableCpus(), affinity);
  const int quota = cgroupCpuLimit();
  // A quota of 0 means no limit, so it must not be used as an upper bound.
  if (quota > 0) {
    EXPECT_LE(availableCpus(), quota);
  }
  setThreadBudget(0);
  EXPECT_EQ(threadBudget(), availableCpus());
  setThreadBudget(3);
  EXPECT_EQ(threadBudget(), 3);
  // Zero returns the budget to the automatic value, which also keeps the 3 from leaking into later
  // tests.
  setThreadBudget(0);
  EXPECT_EQ(threadBudget(), availableCpus());
}

// Every piece once, every slot below the thread count and never in two places at once.
TEST(WorkPool, RunsEveryPieceOnceOnSlotsOfItsOwn) {
  for (const int threads : {1, 2, 3, 8}) {
    for (const std::size_t pieces :
         {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{1000}}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(pieces) + " pieces");
      // One counter per piece, so a skipped piece (0) and a repeated one (2 or more) both show up
      // below.
      std::vector<std::atomic<int>> runs(pieces);
      std::vector<std::atomic<int>> busy(static_cast<std::size_t>(threads));
      std::atomic<bool> overlapped{false}, outOfRange{false};
      std::mutex idsMutex;
      std::set<std::thread::id> ids;
      forEachPiece(pieces, threads, [&](std::size_t i, int slot) {
        // The slot is checked before it is used as an index, since a bad one would reach outside
        // `busy`. Failures are only recorded in flags here and asserted after the call returns.
        if (slot < 0 || slot >= threads) {
          outOfRange = true;
          return;
        }
        // fetch_add returns the earlier value, so anything but 0 means another piece is inside the
        // same slot at this moment.
        if (busy[static_cast<std::size_t>(slot)].fetch_add(1) != 0) overlapped = true;
        runs[i].fetch_add(1);
        {
          // Pieces run concurrently and std::set has no locking of its own.
          std::lock_guard<std::mutex> lock(idsMutex);
          ids.insert(std::this_thread::get_id());
        }
        // Leaving the slot comes last, so the whole body counts as occupied.
        busy[static_cast<std::size_t>(slot)].fetch_sub(1);
      });
      EXPECT_FALSE(outOfRange);
      EXPECT_FALSE(overlapped);
      for (std::size_t i = 0; i < pieces; ++i) EXPECT_EQ(runs[i].load(), 1) << "piece " << i;
      // An upper bound only: scheduling decides how many threads get a piece, and with few pieces
      // some may get none.
      EXPECT_LE(ids.size(), static_cast<std::size_t>(threads));
    }
  }
}

// A nested call made from inside a piece must stay on that piece's thread and use slot 0, even
// though it asks for 4 threads.
TEST(WorkPool, PiecesOfAPieceRunOnItsThread) {
  std::atomic<int> inner{0}, foreign{0};
  forEachPiece(16, 4, [&](std::size_t, int) {
    const std::thread::id outer = std::this_thread::get_id();
    forEachPiece(5, 4, [&](std::size_t, int slot) {
      ++inner;
      if (std::this_thread::get_id() != outer || slot != 0) ++foreign;
    });
  });
  EXPECT_EQ(inner.load(), 16 * 5);
  EXPECT_EQ(foreign.load(), 0);
}

// The limit belongs to the calling thread, so the test sets it on a thread of its own and leaves
// the test runner's thread alone.
TEST(WorkPool, AThreadLimitedToOneRunsItsPiecesItself) {
  std::thread([] {
    limitThisThread(1);
    EXPECT_EQ(threadsForThisThread(), 1);
    const std::thread::id self = std::this_thread::get_id();
    int others = 0, count = 0;  // no atomics needed if all runs here
    forEachPiece(64, 8, [&](std::size_t, int) {
      ++count;
      if (std::this_thread::get_id() != self) ++others;
    });
    EXPECT_EQ(count, 64);
    EXPECT_EQ(others, 0);
    // Zero lifts the limit, and the thread falls back to the general budget.
    limitThisThread(0);
    EXPECT_EQ(threadsForThisThread(), threadBudget());
  }).join();
}

// One of 500 pieces throws. The exception must surface in the caller, and only once no piece is
// still running, because the pieces refer to locals of this function.
TEST(WorkPool, AnExceptionReachesTheCallerAfterThePiecesEnd) {
  std::atomic<int> running{0}, ran{0};
  bool caught = false;
  try {
    forEachPiece(500, 4, [&](std::size_t i, int) {
      ++running;
      if (i == 3) {
        // The throw skips the decrement at the end of the body, so it is done by hand to keep the
        // count balanced.
        --running;
        throw std::runtime_error("piece 3");
      }
      ++ran;
      --running;
    });
  } catch (const std::runtime_error& e) {
    caught = std::string(e.what()) == "piece 3";
    EXPECT_EQ(running.load(), 0) << "returned while pieces were still running";
  }
  EXPECT_TRUE(caught);
  // Piece 3 never reaches `++ran`, so at most 499 are counted. The bound holds whether or not the
  // remaining pieces are skipped.
  EXPECT_LT(ran.load(), 500);
  // The pool works on afterwards.
  std::atomic<int> after{0};
  forEachPiece(100, 4, [&](std::size_t, int) { ++after; });
  EXPECT_EQ(after.load(), 100);
}

// Four threads share the pool at once. Each call adds 0 + 1 + ... + 36 = 666, so 4 × 200 calls
// make 532800, and losing or repeating a piece other than piece 0 changes the total.
TEST(WorkPool, CallersOnSeveralThreadsAllFinish) {
  std::vector<std::thread> callers;
  std::atomic<long> total{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        forEachPiece(37, 3, [&](std::size_t i, int) { total += static_cast<long>(i); });
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(total.load(), 4L * 200 * (36 * 37 / 2));
}

// With 1003 items and a grain of 10 there are 100 full ranges and a last one of 3 items, 101 in
// all.
TEST(WorkPool, RangesCoverTheItemsInPiecesOfTheGrain) {
  std::vector<std::atomic<int>> seen(1003);
  std::atomic<int> pieces{0}, wrongSize{0};
  forEachRange(seen.size(), 10, 4, [&](std::size_t first, std::size_t last, int) {
    ++pieces;
    // Ranges are half-open. A length other than 10 is accepted only for the range that ends at the
    // last item.
    if (last - first != 10 && last != seen.size()) ++wrongSize;
    for (std::size_t i = first; i < last; ++i) ++seen[i];
  });
  EXPECT_EQ(pieces.load(), 101);
  EXPECT_EQ(wrongSize.load(), 0);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].load(), 1) << i;
}

}  // namespace
}  // namespace platform::host
