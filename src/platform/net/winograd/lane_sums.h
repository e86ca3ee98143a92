// The lane sums that both instruction sets' kernels use (AVX-512 builds on the AVX one).
// Included by each kernels_<isa>.cc (the AVX-512 ones through avx512_vector.h), inside that
// instruction set's namespace like the kernels themselves.

#ifndef TOVALEN_WINOGRAD_ISA_NAMESPACE
#error "define the namespace of the instruction set before including this file"
#endif

#include <immintrin.h>

namespace platform::net::winograd::detail::TOVALEN_WINOGRAD_ISA_NAMESPACE {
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

}  // namespace
}  // namespace platform::net::winograd::detail::TOVALEN_WINOGRAD_ISA_NAMESPACE
