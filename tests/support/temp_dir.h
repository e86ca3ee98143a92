#pragma once

#include <string>

namespace support {

// A directory of its own for one test under the system's temporary folder, made mode 0755 (a
// tool run as another user must reach what is in it) and removed with everything in it at the
// end, read-only parts included. A directory that cannot be made ends the test program.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

}  // namespace support
