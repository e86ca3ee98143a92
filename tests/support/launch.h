#pragma once

#include <string>
#include <vector>

namespace support {

struct Launch {
  std::vector<std::string> argv{};  // argv[0] is the program's path; no shell
  double seconds = 60;              // killed after this long
  long killAboveMb = 0;             // killed when its resident memory goes above this (0: never)
  std::string cwd{};                // working directory, or empty for this process's
  std::string standardInput{};      // a file to read standard input from (empty: /dev/null)
  bool permissionsApply = false;    // file permissions bind it even when this process is root
  long fileSizeLimit = 0;           // bytes any file it writes may reach (0: no limit)
  // A write past the limit ends the program by SIGXFSZ, at that moment, as a kill in the middle
  // of the write would; otherwise the write fails with EFBIG, as on a full disk.
  bool fileSizeLimitKills = false;
  // CPUs the program may run on, taken in turn from this process's own (0: all of them): many
  // tests run at once, each tool run then has two cores of its own rather than all of them.
  int cpus = 2;
  // The program's environment ("NAME=value" entries), or this process's when not set.
  bool ownEnvironment = false;
  std::vector<std::string> environment{};
};

struct Outcome {
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;
  bool timedOut = false;
  bool overMemory = false;
  std::string out;
  std::string err;
  double seconds = 0;
  long peakRssMb = 0;  // from the kernel's account of the finished process
};

// Runs the program (no shell) with standard input from /dev/null (or the file asked for) and
// collects both output streams, within the limits asked for.
Outcome launch(const Launch& what);

// In the child of a fork: `count` of the CPUs this process may use (Launch::cpus), a different
// run of them for each child. False when they cannot be set.
bool keepCpus(int count);

}  // namespace support
