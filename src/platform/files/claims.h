// Claims on names shared by the processes that write into one folder: one hidden file in it,
// whose bytes are locked, one for each name, by the process that works on that name.
#pragma once

#include <cstdint>
#include <string>

namespace platform::files {

// The claims of the processes that write into one folder, held as locks on the bytes of the
// file `.tovalen-vision-claims` in it (open file description locks, fcntl F_OFD_SETLK, or the
// process's own where the system has none): the byte at a name's 62-bit hash is that name's
// claim. The kernel lets a process's locks go when it ends, however it ends (a kill, a crash),
// so no claim outlives the process that made it and nothing has to be cleaned up; the file
// itself stays, empty.
class Claims {
 public:
  Claims() = default;
  ~Claims();  // every claim still held goes with the file's descriptor
  Claims(const Claims&) = delete;
  Claims& operator=(const Claims&) = delete;

  // Opens (or makes) the claims file of `folder`. False plus "REASON: path" when it cannot be
  // made or locked there; claims then always succeed, as on their own.
  bool open(const std::string& folder, std::string* error);

  // Claims `name` for this process, at once: false when another process holds it (a lock that
  // cannot be taken for another reason leaves the name free). Thread-safe.
  bool claim(const std::string& name);
  // Lets the claim on `name` go.
  void release(const std::string& name);

 private:
  int fd_ = -1;
  bool shared_ = true;  // open file description locks, else the process's own
};

// The byte that stands for `name`: its 64-bit FNV-1a hash, cut to 62 bits.
std::uint64_t claimOffset(const std::string& name);

}  // namespace platform::files
