#include "platform/net/memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace platform::net {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kLarge = std::size_t{4} << 20;

}  // namespace

void* allocateLarge(std::size_t bytes) {
  if (bytes < kLarge) return std::malloc(bytes ? bytes : 1);
  if (bytes > SIZE_MAX - kHugePage) return nullptr;
  const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, rounded);
#ifdef MADV_HUGEPAGE
  if (p) madvise(p, rounded, MADV_HUGEPAGE);  // advice only: no harm if refused
#endif
  return p;
}

void freeLarge(void* p, std::size_t) noexcept { std::free(p); }

}  // namespace platform::net
