// The AVX-512 vector interface the kernels are written over (kernels_impl.h), channel block 16,
// shared by the float kernels (kernels_avx512.cc) and the bfloat16 ones (kernels_avx512_bf16.cc).
// Included by each after kernels_impl.h, inside that instruction set's namespace like the
// kernels themselves.

#ifndef TOVALEN_WINOGRAD_ISA_NAMESPACE
#error "define the namespace of the instruction set before including this file"
#endif

#include <immintrin.h>

#include "platform/net/winograd/lane_sums.h"

namespace platform::net::winograd::detail::TOVALEN_WINOGRAD_ISA_NAMESPACE {
namespace {

// The sums of the lanes of a[0..15]: lane j of the result is the sum of a[j].
inline __m512 reduce16(const __m512* a) {
  __m256 h[16];
  for (int i = 0; i < 16; ++i) {
    const __m256 lo = _mm512_castps512_ps256(a[i]);
    const __m256 hi = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(a[i]), 1));
    h[i] = _mm256_add_ps(lo, hi);
  }
  const __m512d lo = _mm512_castpd256_pd512(_mm256_castps_pd(reduce8(h)));
  return _mm512_castpd_ps(_mm512_insertf64x4(lo, _mm256_castps_pd(reduce8(h + 8)), 1));
}

struct Avx512 {
  using V = __m512;
  static constexpr int L = 16;
  static constexpr int kRows = 12;  // micro-kernel: 12 tiles × 32 channels, 24 accumulators
  static constexpr int kCols = 2;
  static V zero() { return _mm512_setzero_ps(); }
  static V set1(float x) { return _mm512_set1_ps(x); }
  static V load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
  // Past the caches; p aligned as a vector.
  static void stream(float* p, V v) { _mm512_stream_ps(p, v); }
  static V bcast(const float* p) { return _mm512_set1_ps(*p); }
  static V add(V a, V b) { return _mm512_add_ps(a, b); }
  static V sub(V a, V b) { return _mm512_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
  static V max(V a, V b) { return _mm512_max_ps(a, b); }
  static V fmadd(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
  static V fnmadd(V a, V b, V c) { return _mm512_fnmadd_ps(a, b, c); }
  static V reduceLanes(const V* a) { return reduce16(a); }
  // Eight half-precision values widened, exactly (F16C,
  // which every AVX-512 CPU has; create() checks it).
  static void widenHalves(__m128i h, float* out) { _mm256_storeu_ps(out, _mm256_cvtph_ps(h)); }
};

}  // namespace
}  // namespace platform::net::winograd::detail::TOVALEN_WINOGRAD_ISA_NAMESPACE
