#pragma once

#include <cstddef>
#include <string>

namespace support {

// A file system of `bytes` mounted over the folder `dir`, seen only by this process and the
// programs it starts from now on (a mount namespace of its own), so that a test can fill a
// disk: writes beyond its size fail with ENOSPC. It needs root and a process without other
// threads; `mounted()` is false otherwise, with the reason in `why()`. Unmounted when it goes.
class SmallFilesystem {
 public:
  SmallFilesystem(const std::string& dir, std::size_t bytes);
  ~SmallFilesystem();
  SmallFilesystem(const SmallFilesystem&) = delete;
  SmallFilesystem& operator=(const SmallFilesystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace support
