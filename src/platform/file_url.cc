#include "platform/file_url.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform {

FileUrl fileUrlWithPath(const std::string& path) {
  // The path is kept as written: "..", "." and symbolic links mean what they meant.
  if (path.empty() || path.front() == '/') return FileUrl{path};
  std::vector<char> cwd(4096);
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    // Without a reachable working directory the relative path still names the same file.
    if (errno != ERANGE) return FileUrl{path};
    cwd.resize(cwd.size() * 2);
  }
  std::string base(cwd.data());
  if (base.back() != '/') base += '/';
  return FileUrl{base + path};
}

}  // namespace platform
