#pragma once

// The control group the process is in, as its limits are read: the folders of its group and
// of every ancestor, in cgroup v2's unified hierarchy or in the v1 hierarchy of one controller,
// found from /proc/self/cgroup and /proc/self/mountinfo. cpus.h reads the CPU quota through it,
// memory.h the memory limit.

#include <functional>
#include <string>

namespace platform::host {

// Reads one limit from one group's folder: +inf when the folder sets none.
using GroupLimit = std::function<double(const std::string& folder)>;

// The tightest (smallest) limit of the process's group and its ancestors up to the hierarchy's
// root: read by `v2` in the unified hierarchy and by `v1` in the v1 hierarchy that holds
// `controller` (the smaller of both where the process is in both); +inf when there is none.
// `root` is prefixed to every path read (/proc/self/cgroup, /proc/self/mountinfo and the
// groups' files), for tests.
double tightestGroupLimit(const std::string& root, const std::string& controller,
                          const GroupLimit& v2, const GroupLimit& v1);

// The first line of a file, empty when it cannot be read.
std::string firstLineOf(const std::string& path);

}  // namespace platform::host
