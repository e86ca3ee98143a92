#include "platform/net/half.h"

#include <bit>
#include <cstring>

namespace platform::net {
namespace {

// Exponent and mantissa moved to their float places, then rebiased by a multiplication by
// 2^112, which also normalises the subnormals exactly. Infinities and NaNs keep their bits.
inline uint32_t widenBits(uint32_t h) {
  const uint32_t sign = (h & 0x8000u) << 16;
  const uint32_t rest = h & 0x7fffu;
  const uint32_t scaled = std::bit_cast<uint32_t>(std::bit_cast<float>(rest << 13) * 0x1p112f);
  const uint32_t special = (rest << 13) | 0x7f800000u;
  const uint32_t mask = 0u - static_cast<uint32_t>(rest >= 0x7c00u);  // branch-free: vectorises
  return (scaled & ~mask) | (special & mask) | sign;
}

}  // namespace

float halfToFloat(uint16_t h) { return std::bit_cast<float>(widenBits(h)); }

bool widenHalf(const void* src, float* dst, std::size_t count) {
  const auto* bytes = static_cast<const unsigned char*>(src);
  constexpr std::size_t kChunk = std::size_t{1} << 14;
  const auto chunks = static_cast<long>((count + kChunk - 1) / kChunk);
  uint32_t special = 0;
#pragma omp parallel for schedule(static) reduction(| : special) if (chunks > 16)
  for (long c = 0; c < chunks; ++c) {
    const std::size_t begin = static_cast<std::size_t>(c) * kChunk;
    const std::size_t n = begin + kChunk < count ? kChunk : count - begin;
    uint16_t h[kChunk];
    std::memcpy(h, bytes + 2 * begin, 2 * n);
    float* out = dst + begin;
    uint32_t local = 0;
    for (std::size_t i = 0; i < n; ++i) {
      local |= static_cast<uint32_t>((h[i] & 0x7c00u) == 0x7c00u);
      out[i] = std::bit_cast<float>(widenBits(h[i]));
    }
    special |= local;
  }
  return special == 0;
}

bool allFinite(const float* values, std::size_t count) {
  uint32_t bad = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const uint32_t bits = std::bit_cast<uint32_t>(values[i]);
    bad |= static_cast<uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
  }
  return bad == 0;
}

}  // namespace platform::net
