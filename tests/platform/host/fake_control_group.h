#pragma once

// A fake /proc/self and control-group tree under a temporary root, for the readers of the
// control group's limits (cpus.h, memory.h), which take the root to read under.

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace platform::host {

// How the fake tree looks: /proc/self/cgroup, /proc/self/mountinfo and the groups' files.
struct FakeControlGroup {
  const char* cgroup;
  const char* mountinfo;
  std::vector<std::pair<const char*, const char*>> files;  // paths under the root, their text
};

// The mounts the cases share: the unified hierarchy alone, and v1's memory and cpu ones.
inline const char* const kV2Mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
inline const char* const kV1Mounts =
    "31 23 0:27 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
    "32 23 0:28 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n";

// Lays the tree out under `root`.
inline void layOut(const support::TempDir& root, const FakeControlGroup& tree) {
  const auto write = [](const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  };
  write(root.path("proc/self/cgroup"), tree.cgroup);
  write(root.path("proc/self/mountinfo"), tree.mountinfo);
  for (const auto& [file, text] : tree.files) write(root.dir() + file, text);
}

}  // namespace platform::host
