// AVX2 + FMA kernels, channel block 8 (F16C widens half-precision weights). This file alone is
// compiled with -mavx2 -mfma -mf16c.

#include <immintrin.h>

// Binds the shared kernel templates to 256-bit vectors of eight floats and hands the portable
// driver the resulting function table. The macro has to come before the two headers, which put
// their code into the namespace it names and stop the build without it.
#define TOVALEN_WINOGRAD_ISA_NAMESPACE avx2
#include "platform/net/winograd/kernels_impl.h"
#include "platform/net/winograd/lane_sums.h"

namespace platform::net::winograd::detail {
namespace avx2 {
namespace {

struct Avx2 {
  using V = __m256;
  static constexpr int L = 8;
  static constexpr int kRows = 3;  // micro-kernel: 3 tiles × 32 channels, 12 accumulators
  static constexpr int kCols = 4;
  static V zero() { return _mm256_setzero_ps(); }
  static V set1(float x) { return _mm256_set1_ps(x); }
  static V load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
  // Past the caches; p aligned as a vector.
  static void stream(float* p, V v) { _mm256_stream_ps(p, v); }
  static V bcast(const float* p) { return _mm256_broadcast_ss(p); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V max(V a, V b) { return _mm256_max_ps(a, b); }
  static V fmadd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
  static V fnmadd(V a, V b, V c) { return _mm256_fnmadd_ps(a, b, c); }
  static V reduceLanes(const V* a) { return reduce8(a); }
  // Eight half-precision values widened, exactly (F16C).
  static void widenHalves(__m128i h, float* out) { _mm256_storeu_ps(out, _mm256_cvtph_ps(h)); }
};

}  // namespace
}  // namespace avx2

// The fused groups by sweeps: 10-25 % faster on the maps of 512² and 16 to 128 channels.
const Kernels& avx2Kernels(int tile) {
  return tile == 6 ? avx2::kernelTable<avx2::Avx2, avx2::F63, true>()
                   : avx2::kernelTable<avx2::Avx2, avx2::F43, true>();
}

}  // namespace platform::net::winograd::detail
