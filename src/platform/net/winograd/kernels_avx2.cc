// AVX2 + FMA kernels, channel block 8. This file alone is compiled with -mavx2 -mfma.

#include <immintrin.h>

#define TOVALEN_WINOGRAD_ISA_NAMESPACE avx2
#include "platform/net/winograd/kernels_impl.h"

namespace platform::net::winograd::detail {
namespace avx2 {
namespace {

// The sums of the lanes of a[0..7]: lane j of the result is the sum of a[j].
inline __m256 reduce8(const __m256* a) {
  const __m256 t0 = _mm256_hadd_ps(a[0], a[1]);
  const __m256 t1 = _mm256_hadd_ps(a[2], a[3]);
  const __m256 t2 = _mm256_hadd_ps(a[4], a[5]);
  const __m256 t3 = _mm256_hadd_ps(a[6], a[7]);
  const __m256 u0 = _mm256_hadd_ps(t0, t1);
  const __m256 u1 = _mm256_hadd_ps(t2, t3);
  return _mm256_add_ps(_mm256_permute2f128_ps(u0, u1, 0x20), _mm256_permute2f128_ps(u0, u1, 0x31));
}

struct Avx2 {
  using V = __m256;
  static constexpr int L = 8;
  static constexpr int kRows = 3;  // micro-kernel: 3 tiles × 32 channels, 12 accumulators
  static constexpr int kCols = 4;
  static V zero() { return _mm256_setzero_ps(); }
  static V set1(float x) { return _mm256_set1_ps(x); }
  static V load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
  static V bcast(const float* p) { return _mm256_broadcast_ss(p); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V max(V a, V b) { return _mm256_max_ps(a, b); }
  static V fmadd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
  static V fnmadd(V a, V b, V c) { return _mm256_fnmadd_ps(a, b, c); }
  static V reduceLanes(const V* a) { return reduce8(a); }
};

}  // namespace
}  // namespace avx2

const Kernels& avx2Kernels() { return avx2::kernelTable<avx2::Avx2>(); }

}  // namespace platform::net::winograd::detail
