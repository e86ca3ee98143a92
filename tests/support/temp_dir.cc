/*
 * Makes a uniquely named directory on construction and deletes its tree on destruction, where
 * filesystem errors are dropped into an error code.
 */
#include "support/temp_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace support {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "tovalen-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::fprintf(stderr, "cannot make a temporary directory %s: %s\n", pattern.c_str(),
                 std::strerror(errno));
    std::abort();
  }
  // mkdtemp has filled in the X's in place and made the directory 0700.
  dir_ = pattern;
  ::chmod(dir_.c_str(), 0755);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Parts a test made read-only or unreadable must go too.
  for (auto it = fs::recursive_directory_iterator(dir_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // Done before increment opens the directory, so one with mode 000 can still be entered.
    if (it->is_directory(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(dir_, ec);
}

}  // namespace support
