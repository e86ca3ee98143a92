// The resampling kernels for AVX-512, four pixels a vector. This file alone is compiled with
// -mavx512f -ffp-contract=off.

#include <immintrin.h>

#include <cstring>

#define TOVALEN_RESAMPLE_ISA_NAMESPACE avx512
#include "platform/imaging/resample_kernels_impl.h"

namespace platform::resample::detail {
namespace avx512 {
namespace {

struct Avx512 {
  static constexpr int P = 4;
  static constexpr int kFloats = 16;
  typedef float V __attribute__((vector_size(64)));
  static V load(const float* p) { return V(_mm512_loadu_ps(p)); }
  static V spread(const float* w) {
    const __m512i lanes = _mm512_set_epi32(3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0);
    return V(_mm512_maskz_permutexvar_ps(kAll, lanes, _mm512_maskz_loadu_ps(0x000f, w)));
  }
  // The masked forms throughout: GCC 12 takes the unmasked ones' undefined filler for an
  // uninitialised value (-Wmaybe-uninitialized); the lanes computed are the same.
  static constexpr __mmask16 kAll = 0xffff;
  static Pixel pixel(V v, int i) {
    const __m512 x = __m512(v);
    switch (i) {
      case 0:
        return Pixel(_mm512_maskz_extractf32x4_ps(0xf, x, 0));
      case 1:
        return Pixel(_mm512_maskz_extractf32x4_ps(0xf, x, 1));
      case 2:
        return Pixel(_mm512_maskz_extractf32x4_ps(0xf, x, 2));
      default:
        return Pixel(_mm512_maskz_extractf32x4_ps(0xf, x, 3));
    }
  }
};

}  // namespace
}  // namespace avx512

const Kernels& avx512Table() { return avx512::table<avx512::Avx512>("avx512"); }

}  // namespace platform::resample::detail
