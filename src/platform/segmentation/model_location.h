// Where the installed models lie: the foreground model's file, the person detector's two and the
// object detector's two, each with the size and checksum it was built with.
#pragma once

#include <cstdint>

namespace platform {

// Where the foreground model is installed and how large it is. The place is fixed when the
// tool is built; the library that defines it is linked into each program.
const char* installedModelPath();
std::uint64_t installedModelSize();
// The CRC-32 of the installed model's bytes: a damaged file is refused instead of giving
// silently wrong cut-outs.
std::uint32_t installedModelChecksum();

// The person detector's two files, its graph (JSON) and its weights: where each is installed, its
// size and the CRC-32 of its bytes, fixed when the tool is built like the foreground model's.
struct InstalledFile {
  const char* path;
  std::uint64_t size;
  std::uint32_t checksum;
};
InstalledFile installedDetectorGraph();
InstalledFile installedDetectorWeights();
// The object detector's two files, the same way.
InstalledFile installedObjectDetectorGraph();
InstalledFile installedObjectDetectorWeights();

// What puts the foreground model, or the detectors' files, in place, as a user is told
// it: "SCRIPT PATH installs it" for the programs in the build tree, the package for the
// installed ones.
const char* modelInstaller();
const char* detectorInstaller();

}  // namespace platform
