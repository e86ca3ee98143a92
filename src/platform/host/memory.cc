// The memory limit and the memory held (memory.h).

#include "platform/host/memory.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/host/control_group.h"

namespace platform::host {
namespace {

// Limits at or above this are none: v1 writes "no limit" as the largest page count it holds
// (9223372036854771712 on 4 KiB pages).
constexpr double kNoLimit = 0x1p62;

// A limit in bytes from a file that holds a number or "max"; +inf for none.
double bytesIn(const std::string& path) {
  const std::string text = firstLineOf(path);
  if (text.empty() || text == "max") return INFINITY;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || !std::isfinite(value) || value <= 0 || value >= kNoLimit) {
    return INFINITY;
  }
  return value;
}

double limitV2(const std::string& folder) {
  return std::fmin(bytesIn(folder + "/memory.max"), bytesIn(folder + "/memory.high"));
}

double limitV1(const std::string& folder) { return bytesIn(folder + "/memory.limit_in_bytes"); }

}  // namespace

std::uint64_t cgroupMemoryLimit(const std::string& root) {
  const double limit = tightestGroupLimit(root, "memory", limitV2, limitV1);
  return std::isfinite(limit) ? static_cast<std::uint64_t>(limit) : 0;
}

std::uint64_t anonymousMemory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  std::uint64_t bytes = 0;
  while (std::getline(status, line)) {
    // "RssAnon:	  123456 kB", and RssShmem for shared anonymous memory.
    if (line.rfind("RssAnon:", 0) == 0 || line.rfind("RssShmem:", 0) == 0) {
      std::istringstream fields(line.substr(line.find(':') + 1));
      std::uint64_t kilobytes = 0;
      if (fields >> kilobytes) bytes += kilobytes * 1024;
    }
  }
  return bytes;
}

}  // namespace platform::host
