// The output file (output_file.h): O_TMPFILE or a hidden temporary name, linked or renamed
// into place once complete.

#include "platform/files/output_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

namespace platform::files {
namespace {

std::string reason(int error, const std::string& path) {
  return std::string(std::strerror(error)) + ": " + path;
}

// The file a path leads to through symbolic links at its end, as open follows them; the path
// itself when it is no link (or cannot be looked at: the open that follows says why).
bool followLinks(std::string path, std::string* end, int* error) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *end = path;
      return true;
    }
    char text[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), text, sizeof text);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof text) {
      *error = n < 0 ? errno : ENAMETOOLONG;
      return false;
    }
    std::string link(text, static_cast<std::size_t>(n));
    if (link.empty() || link[0] != '/') {
      const auto slash = path.find_last_of('/');
      link = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + link;
    }
    path = link;
  }
  *error = ELOOP;
  return false;
}

std::string folderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A hidden name beside `target` that nothing else is likely to use: ".NAME.XXXXXX", the name
// shortened so that the whole stays within the file system's limit.
std::string temporaryNameFor(const std::string& target) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char random[6] = {};
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    // Without the kernel's randomness, the clock, the process id and a count still differ
    // enough; a name that is taken is tried again.
    static std::atomic<unsigned long> count{0};
    const auto seed =
        static_cast<unsigned long>(::getpid()) * 2654435761u ^
        static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (count++ << 20);
    for (std::size_t i = 0; i < sizeof random; ++i) {
      random[i] = static_cast<unsigned char>(seed >> (i * 5));
    }
  }
  std::string name = nameOf(target).substr(0, 200);
  std::string out = folderOf(target) + "/." + name + ".";
  for (const unsigned char r : random) out += kLetters[r % (sizeof kLetters - 1)];
  return out;
}

bool procFdAvailable() {
  static const bool available = ::access("/proc/self/fd", X_OK) == 0;
  return available;
}

}  // namespace

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (way_ == Way::Named && !temporary_.empty()) ::unlink(temporary_.c_str());
  way_ = Way::None;
  temporary_.clear();
}

bool OutputFile::open(const std::string& path, std::string* error) {
  return openAs(path, true, error);
}

bool OutputFile::openNamed(const std::string& path, std::string* error) {
  return openAs(path, false, error);
}

bool OutputFile::openAs(const std::string& path, bool unnamedAllowed, std::string* error) {
  discard();
  path_ = path;
  keepMode_ = false;
  const auto inPlace = [&] {
    // What the file was always written with: the open itself says what stands in the way.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                 0666);
    if (fd_ < 0) {
      *error = reason(errno, path_);
      return false;
    }
    way_ = Way::InPlace;
    return true;
  };
  // A path that ends in a slash names a folder, which open refuses as such.
  if (path.empty() || path.back() == '/') return inPlace();

  int failure = 0;
  if (!followLinks(path, &target_, &failure)) {
    *error = reason(failure, path_);
    return false;
  }
  struct stat st {};
  const bool exists = ::stat(target_.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) {
    *error = reason(errno, path_);
    return false;
  }
  if (exists) {
    if (S_ISDIR(st.st_mode)) {
      *error = reason(EISDIR, path_);
      return false;
    }
    if (!S_ISREG(st.st_mode)) return inPlace();
    // Replacing a file this process may not write would get round its permissions.
    if (::access(target_.c_str(), W_OK) != 0) {
      *error = reason(errno, path_);
      return false;
    }
    keepMode_ = true;
    mode_ = st.st_mode & 0777;
  }

  const std::string folder = folderOf(target_);
  struct stat dir {};
  if (exists && ::stat(folder.c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX) != 0 &&
      ::geteuid() != 0 && st.st_uid != ::geteuid() && dir.st_uid != ::geteuid()) {
    // A sticky folder lets only a file's owner replace it.
    return inPlace();
  }
  // Refusals that mean the folder takes no new file, where the old one may still be written.
  const auto noNewFile = [](int e) { return e == EACCES || e == EPERM || e == EROFS; };

  if (unnamedAllowed && procFdAvailable()) {
    fd_ = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      way_ = Way::Unnamed;
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      if (exists && noNewFile(errno)) return inPlace();
      *error = reason(errno, path_);
      return false;
    }
  }
  if (way_ == Way::None) {
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      temporary_ = temporaryNameFor(target_);
      fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
      if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) {
      const int e = errno;
      temporary_.clear();
      if (exists && noNewFile(e)) return inPlace();
      *error = reason(e, path_);
      return false;
    }
    way_ = Way::Named;
  }
  if (keepMode_) {
    ::fchmod(fd_, static_cast<mode_t>(mode_));
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
      // Kept where this process may give the file away (root); else it becomes this user's.
      [[maybe_unused]] const int ignored = ::fchown(fd_, st.st_uid, st.st_gid);
      ::fchmod(fd_, static_cast<mode_t>(mode_));
    }
  }
  return true;
}

bool OutputFile::commit(std::string* error) {
  if (fd_ < 0) {
    *error = reason(EBADF, path_);
    return false;
  }
  if (way_ == Way::InPlace) {
    const int fd = fd_;
    fd_ = -1;
    way_ = Way::None;
    if (::close(fd) != 0) {
      *error = reason(errno, path_);
      return false;
    }
    return true;
  }
  if (way_ == Way::Named) {
    const int fd = fd_;
    fd_ = -1;
    // close reports a write that failed late (a network file system's).
    if (::close(fd) != 0 || ::rename(temporary_.c_str(), target_.c_str()) != 0) {
      *error = reason(errno, path_);
      discard();  // removes the temporary name
      return false;
    }
    temporary_.clear();
    way_ = Way::None;
    return true;
  }

  // An unnamed file gets its name by a link, which never replaces: straight to the path when
  // nothing is there, else to a hidden name first and renamed over the old file.
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    if (errno != EEXIST) {
      *error = reason(errno, path_);
      discard();
      return false;
    }
    std::string temporary;
    int linked = -1;
    for (int attempt = 0; attempt < 100 && linked != 0; ++attempt) {
      temporary = temporaryNameFor(target_);
      linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW);
      if (linked != 0 && errno != EEXIST) break;
    }
    if (linked != 0 || ::rename(temporary.c_str(), target_.c_str()) != 0) {
      const int e = errno;
      if (linked == 0) ::unlink(temporary.c_str());
      *error = reason(e, path_);
      discard();
      return false;
    }
  }
  const int fd = fd_;
  fd_ = -1;
  way_ = Way::None;
  ::close(fd);
  return true;
}

}  // namespace platform::files
