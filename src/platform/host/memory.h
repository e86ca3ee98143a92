#pragma once

// How much memory this process may hold: its control group's limit (a container's, a Slurm
// task's --mem), and what it holds now that the system cannot take back from it.

#include <cstdint>
#include <string>

namespace platform::host {

// The memory limit of the control group the process is in, in bytes, or 0 when there is none.
// The tightest limit of the group and its ancestors counts, for cgroup v2 (memory.max, and
// memory.high, above which the group is made to wait while its memory is taken back) and v1
// (memory.limit_in_bytes). `root` is prefixed to every path read, as for cgroupCpuLimit.
std::uint64_t cgroupMemoryLimit(const std::string& root = "");

// The process's anonymous memory in bytes (its heap, the pictures, the network's weights and
// workspace: what would have to go to swap), from /proc/self/status; 0 when it cannot be read.
// The pages of mapped files (the model's) are left out: the system takes them back as it needs.
std::uint64_t anonymousMemory();

}  // namespace platform::host
