// AVX-512 BF16 kernels, channel block 16: activations, transformed tiles and transformed
// weights in bfloat16, the element-wise products of the transformed tiles summed in single
// precision by VDPBF16PS. The transforms themselves run in single precision (the same code as
// the float kernels, kernels_impl.h), rounding only what they store. This file alone is
// compiled with -mavx512bf16.

// GCC 12 reports its own AVX-512 intrinsics' undefined pass-through operands as possibly
// uninitialised once they are inlined (a false positive fixed in GCC 13).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#define TOVALEN_WINOGRAD_ISA_NAMESPACE avx512bf16
#include "platform/net/winograd/avx512_vector.h"
#include "platform/net/winograd/kernels_impl.h"

namespace platform::net::winograd::detail {
namespace avx512bf16 {
namespace {

// The float kernels' vector interface, which also reads and writes bfloat16: a bfloat16 is the
// upper half of a float, and a float is narrowed to it rounding to nearest even.
struct Avx512Bf16 : Avx512 {
  using Avx512::load;
  using Avx512::store;
  static V load(const bf16* p) {
    const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
  }
  static void store(bf16* p, V v) {
    const __m256bh h = _mm512_cvtneps_pbh(v);
    std::memcpy(p, &h, sizeof h);
  }
};

using I = Avx512Bf16;

// u[e][ci / 2][co][2] from the OIHW weights, for the pairs of input channels in
// [ciBegin, ciEnd): the float transform of both channels of a pair, rounded and interleaved.
void transformWeightsBf16(const Geometry& g, const float* w, bf16* u, int ciBegin, int ciEnd) {
  constexpr int L = I::L;
  const ptrdiff_t plane = static_cast<ptrdiff_t>(g.cinP) * g.coutP;  // bf16 per element e
  const ptrdiff_t perOut = static_cast<ptrdiff_t>(g.cin) * 9;
  for (int ci = ciBegin; ci < ciEnd; ci += 2) {
    for (int co = 0; co < g.coutP; co += L) {
      // 36 transformed values of L output channels for each channel of the pair.
      alignas(64) float t[2][F43::kElems][L];
      for (int half = 0; half < 2; ++half) {
        const int c = ci + half;
        if (c >= g.cin) {
          for (int e = 0; e < F43::kElems; ++e) I::store(t[half][e], I::zero());
          continue;
        }
        alignas(64) float taps[9][L];
        const int n = smaller(L, g.cout - co);
        const float* from = w + (co * perOut + c * 9);
        for (int j = 0; j < L; ++j)
          for (int tap = 0; tap < 9; ++tap) taps[tap][j] = j < n ? from[j * perOut + tap] : 0.0f;
        I::V cols[6][3];
        for (int k = 0; k < 3; ++k) {
          I::V o[6];
          filterRows<I>(I::load(taps[k]), I::load(taps[3 + k]), I::load(taps[6 + k]), o);
          for (int r = 0; r < 6; ++r) cols[r][k] = o[r];
        }
        for (int r = 0; r < 6; ++r) {
          I::V o[6];
          filterRows<I>(cols[r][0], cols[r][1], cols[r][2], o);
          for (int k = 0; k < 6; ++k) I::store(t[half][r * 6 + k], o[k]);
        }
      }
      for (int e = 0; e < F43::kElems; ++e) {
        alignas(64) bf16 lo[L], hi[L];
        I::store(lo, I::load(t[0][e]));
        I::store(hi, I::load(t[1][e]));
        bf16* out = u + e * plane + static_cast<ptrdiff_t>(ci / 2) * g.coutP * 2 + co * 2;
        for (int j = 0; j < L; ++j) {
          out[2 * j] = lo[j];
          out[2 * j + 1] = hi[j];
        }
      }
    }
  }
}

// c[MR][NV·16] = a[MR][2·pairs] · b: a row-major bfloat16 (rows lda apart), b pairs of rows
// interleaved (ldb bfloat16 from one pair of rows to the next), c float (rows ldc apart).
template <int MR, int NV>
inline void microKernel(const bf16* a, ptrdiff_t lda, const bf16* b, ptrdiff_t ldb, float* c,
                        ptrdiff_t ldc, int pairs) {
  __m512 acc[MR][NV];
#pragma GCC unroll 16
  for (int i = 0; i < MR; ++i)
#pragma GCC unroll 4
    for (int j = 0; j < NV; ++j) acc[i][j] = _mm512_setzero_ps();
  for (int p = 0; p < pairs; ++p) {
    __m512bh bv[NV];
#pragma GCC unroll 4
    for (int j = 0; j < NV; ++j) {
      const __m512i raw = _mm512_loadu_si512(b + j * 32);
      std::memcpy(&bv[j], &raw, sizeof raw);
    }
#pragma GCC unroll 16
    for (int i = 0; i < MR; ++i) {
      std::int32_t pair;
      std::memcpy(&pair, a + i * lda, sizeof pair);
      const __m512i broadcast = _mm512_set1_epi32(pair);
      __m512bh av;
      std::memcpy(&av, &broadcast, sizeof av);
#pragma GCC unroll 4
      for (int j = 0; j < NV; ++j) acc[i][j] = _mm512_dpbf16_ps(acc[i][j], av, bv[j]);
    }
    a += 2;
    b += ldb;
  }
#pragma GCC unroll 16
  for (int i = 0; i < MR; ++i)
#pragma GCC unroll 4
    for (int j = 0; j < NV; ++j) _mm512_storeu_ps(c + i * ldc + j * 16, acc[i][j]);
}

void multiplyBf16(const Geometry& g, const bf16* v, ptrdiff_t vStrideE, const bf16* u, float* m,
                  ptrdiff_t mStrideE, int rows) {
  constexpr int L = I::L;
  constexpr int MR = I::kRows;
  constexpr int NV = I::kCols;
  const int k = g.cinP;
  const int n = g.coutP;
  const ptrdiff_t plane = static_cast<ptrdiff_t>(k) * n;
  for (int e = 0; e < F43::kElems; ++e) {
    const bf16* ve = v + e * vStrideE;
    const bf16* ue = u + e * plane;
    float* me = m + e * mStrideE;
    int col = 0;
    for (; col + NV * L <= n; col += NV * L) {
      for (int r = 0; r < rows; r += MR) {
        microKernel<MR, NV>(ve + static_cast<ptrdiff_t>(r) * k, k, ue + 2 * col, 2 * n,
                            me + static_cast<ptrdiff_t>(r) * n + col, n, k / 2);
      }
    }
    for (; col < n; col += L) {
      for (int r = 0; r < rows; r += MR) {
        microKernel<MR, 1>(ve + static_cast<ptrdiff_t>(r) * k, k, ue + 2 * col, 2 * n,
                           me + static_cast<ptrdiff_t>(r) * n + col, n, k / 2);
      }
    }
  }
}

}  // namespace
}  // namespace avx512bf16

const Bf16Kernels& avx512Bf16Kernels() {
  using avx512bf16::I;
  static const Bf16Kernels table = {
      I::kRows,
      avx512bf16::transformWeightsBf16,
      avx512bf16::transformInputBySweeps<I, avx512bf16::F43, bf16, bf16>,
      avx512bf16::multiplyBf16,
      avx512bf16::transformOutput<I, avx512bf16::F43, bf16>,
      avx512bf16::head<I, bf16>,
  };
  return table;
}

}  // namespace platform::net::winograd::detail
