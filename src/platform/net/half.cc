#include "platform/net/half.h"

#include <bit>
#include <cstring>

namespace platform::net {

float halfToFloat(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t rest = h & 0x7fffu;
  // Exponent and mantissa moved to their float places, then rebiased by a multiplication by
  // 2^112, which also normalises the subnormals exactly.
  uint32_t bits = std::bit_cast<uint32_t>(std::bit_cast<float>(rest << 13) * 0x1p112f);
  if (rest >= 0x7c00u) bits = (rest << 13) | 0x7f800000u;  // infinity, NaN
  return std::bit_cast<float>(bits | sign);
}

void widenHalf(const void* src, float* dst, std::size_t count) {
  const auto* bytes = static_cast<const unsigned char*>(src);
  constexpr std::size_t kChunk = std::size_t{1} << 16;
  const auto chunks = static_cast<long>((count + kChunk - 1) / kChunk);
#pragma omp parallel for schedule(static) if (chunks > 4)
  for (long c = 0; c < chunks; ++c) {
    const std::size_t begin = static_cast<std::size_t>(c) * kChunk;
    const std::size_t end = begin + kChunk < count ? begin + kChunk : count;
    for (std::size_t i = begin; i < end; ++i) {
      uint16_t h;
      std::memcpy(&h, bytes + 2 * i, 2);
      dst[i] = halfToFloat(h);
    }
  }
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
