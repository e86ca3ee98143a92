#include "platform/net/memory.h"

#include <cstdint>
#include <cstdlib>

namespace platform::net {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kLarge = std::size_t{4} << 20;

}  // namespace

// Not advised for transparent huge pages: in a virtual machine their first touch was often
// the slower one (the host backs 2 MB at a time), 0.2–0.4 s more for a one-picture run, for a
// few per cent on later runs.
void* allocateLarge(std::size_t bytes) {
  if (bytes < kLarge) return std::malloc(bytes ? bytes : 1);
  if (bytes > SIZE_MAX - kHugePage) return nullptr;
  const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  return std::aligned_alloc(kHugePage, rounded);
}

void freeLarge(void* p, std::size_t) noexcept { std::free(p); }

}  // namespace platform::net
