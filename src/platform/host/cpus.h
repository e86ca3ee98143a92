#pragma once

// How many threads this process may really run at once, decided in one place: the CPUs of its
// affinity mask, capped by the CPU quota of its control group (a container started with
// --cpus=2 on a 16-core host gets two, not sixteen).

#include <string>

namespace platform::host {

// The CPUs of the affinity mask, capped by the control group's quota; at least 1. Read once.
int availableCpus();

// The CPU quota of the control group the process is in, in whole CPUs rounded up (2.5 CPUs
// give 3), or 0 when there is none. The tightest limit of the group and its ancestors counts,
// for cgroup v2 (cpu.max) and v1 (cpu.cfs_quota_us / cpu.cfs_period_us). `root` is prefixed to
// every path read (/proc/self/cgroup, /proc/self/mountinfo and the group's files), for tests.
int cgroupCpuLimit(const std::string& root = "");

// The threads a parallel step may use: availableCpus() unless set. setThreadBudget(0) returns
// to that default (for benchmarks and tests).
int threadBudget();
void setThreadBudget(int threads);

}  // namespace platform::host
