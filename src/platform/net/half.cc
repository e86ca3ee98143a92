#include "platform/net/half.h"

#include <atomic>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/host/cpu_features.h"
#include "platform/host/work_pool.h"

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

namespace {

// The portable conversion of n halves; false when one is an infinity or NaN.
bool widenPortable(const uint16_t* h, float* out, std::size_t n) {
  uint32_t special = 0;
  for (std::size_t i = 0; i < n; ++i) {
    special |= static_cast<uint32_t>((h[i] & 0x7c00u) == 0x7c00u);
    out[i] = std::bit_cast<float>(widenBits(h[i]));
  }
  return special == 0;
}

#if defined(__x86_64__)
// The CPU's own conversion (F16C, exact for every value), 8 at a time.
__attribute__((target("avx,f16c"))) bool widenF16c(const uint16_t* h, float* out, std::size_t n) {
  const __m128i exponent = _mm_set1_epi16(0x7c00);
  __m128i special = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
    special = _mm_or_si128(special, _mm_cmpeq_epi16(_mm_and_si128(v, exponent), exponent));
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(v));
  }
  const bool tailFinite = widenPortable(h + i, out + i, n - i);
  return tailFinite && _mm_movemask_epi8(special) == 0;
}

#endif

}  // namespace

bool widenHalf(const void* src, float* dst, std::size_t count) {
  const auto* bytes = static_cast<const unsigned char*>(src);
  constexpr std::size_t kChunk = std::size_t{1} << 14;
  const bool f16c = host::cpuFeatures().f16c;
  std::atomic<bool> special{false};
  // Chunks of a large tensor side by side; a small one is widened on this thread.
  const std::size_t chunks = (count + kChunk - 1) / kChunk;
  host::forEachPiece(chunks, chunks > 16 ? 0 : 1, [&](std::size_t c, int) {
    const std::size_t begin = c * kChunk;
    const std::size_t n = begin + kChunk < count ? kChunk : count - begin;
    uint16_t h[kChunk];
    std::memcpy(h, bytes + 2 * begin, 2 * n);
#if defined(__x86_64__)
    const bool finite = f16c ? widenF16c(h, dst + begin, n) : widenPortable(h, dst + begin, n);
#else
    const bool finite = widenPortable(h, dst + begin, n);
#endif
    if (!finite) special.store(true, std::memory_order_relaxed);
  });
  return !special.load(std::memory_order_relaxed);
}

bool halvesFinite(const void* src, std::size_t count) {
  const auto* bytes = static_cast<const unsigned char*>(src);
  constexpr std::size_t kChunk = std::size_t{1} << 16;
  std::atomic<bool> special{false};
  const std::size_t chunks = (count + kChunk - 1) / kChunk;
  host::forEachPiece(chunks, chunks > 4 ? 0 : 1, [&](std::size_t c, int) {
    const std::size_t begin = c * kChunk;
    const std::size_t n = begin + kChunk < count ? kChunk : count - begin;
    std::uint32_t bad = 0;
    for (std::size_t i = 0; i < n; ++i) {
      std::uint16_t h;
      std::memcpy(&h, bytes + 2 * (begin + i), 2);
      bad |= static_cast<std::uint32_t>((h & 0x7c00u) == 0x7c00u);
    }
    if (bad) special.store(true, std::memory_order_relaxed);
  });
  return !special.load(std::memory_order_relaxed);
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
