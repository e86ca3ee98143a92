// Claims on names as locks on the bytes of one file (claims.h).

#include "platform/files/claims.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::files {
namespace {

bool lockByte(int fd, bool shared, std::uint64_t offset, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = 1;
  lock.l_pid = 0;  // open file description locks need it 0
  return ::fcntl(fd, shared ? F_OFD_SETLK : F_SETLK, &lock) == 0;
}

}  // namespace

std::uint64_t claimOffset(const std::string& name) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash >> 2;
}

Claims::~Claims() {
  if (fd_ >= 0) ::close(fd_);
}

bool Claims::open(const std::string& folder, std::string* error) {
  const std::string path = (folder.empty() ? std::string(".") : folder) + "/.tovalen-vision-claims";
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0666);
  if (fd_ < 0) {
    *error = std::string(std::strerror(errno)) + ": " + path;
    return false;
  }
  // A lock taken and given back at once tells whether locks work here, and which kind.
  const std::uint64_t probe = claimOffset(path);
  for (const bool shared : {true, false}) {
    if (lockByte(fd_, shared, probe, F_WRLCK) || errno == EAGAIN || errno == EACCES) {
      lockByte(fd_, shared, probe, F_UNLCK);
      shared_ = shared;
      return true;
    }
    if (errno != EINVAL) break;  // F_OFD_SETLK is what an older system does not know
  }
  *error = std::string(std::strerror(errno)) + ": " + path;
  ::close(fd_);
  fd_ = -1;
  return false;
}

bool Claims::claim(const std::string& name) {
  if (fd_ < 0 || lockByte(fd_, shared_, claimOffset(name), F_WRLCK)) return true;
  // Only another process's lock stands in the way; any other refusal leaves the name free.
  return errno != EAGAIN && errno != EACCES;
}

void Claims::release(const std::string& name) {
  if (fd_ >= 0) lockByte(fd_, shared_, claimOffset(name), F_UNLCK);
}

}  // namespace platform::files
