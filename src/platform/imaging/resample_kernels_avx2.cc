// The resampling kernels for AVX2, two pixels a vector. This file alone is compiled with
// -mavx2 -ffp-contract=off.

#include <immintrin.h>

#include <cstring>

#define TOVALEN_RESAMPLE_ISA_NAMESPACE avx2
#include "platform/imaging/resample_kernels_impl.h"

namespace platform::resample::detail {
namespace avx2 {
namespace {

struct Avx2 {
  static constexpr int P = 2;
  static constexpr int kFloats = 8;
  typedef float V __attribute__((vector_size(32)));
  static V load(const float* p) { return V(_mm256_loadu_ps(p)); }
  static V spread(const float* w) {
    return V(_mm256_set_m128(_mm_broadcast_ss(w + 1), _mm_broadcast_ss(w)));
  }
  static Pixel pixel(V v, int i) {
    const __m256 x = __m256(v);
    return Pixel(i == 0 ? _mm256_castps256_ps128(x) : _mm256_extractf128_ps(x, 1));
  }
};

}  // namespace
}  // namespace avx2

const Kernels& avx2Table() { return avx2::table<avx2::Avx2>("avx2"); }

}  // namespace platform::resample::detail
