// The kernels, written once over a small vector interface `I` (lanes I::L = the channel block).
// Included by each kernels_<isa>.cc, compiled for that instruction set, inside a namespace of
// its own so that no inline function is shared between instruction sets.
//
// F(4×4, 3×3) with the points 0, ±1, ±2, ∞:
//   V = Bᵀ d B (6×6 input patch), U = G g Gᵀ (3×3 filter), Y = Aᵀ (U ⊙ V) A (4×4 output),
// element e = 6·r + k of a transformed tile is entry (r, k).

#ifndef TOVALEN_WINOGRAD_ISA_NAMESPACE
#error "define the namespace of the instruction set before including this file"
#endif

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/net/winograd/kernels.h"

namespace platform::net::winograd::detail::TOVALEN_WINOGRAD_ISA_NAMESPACE {

using std::ptrdiff_t;

// No standard-library templates here: an out-of-line copy built for this instruction set could
// be the one the linker keeps for the whole program.
inline int smaller(int a, int b) { return a < b ? a : b; }

// Bᵀ applied to six values.
template <class I>
inline void inputRows(const typename I::V* d, typename I::V* o) {
  using V = typename I::V;
  const V four = I::set1(4.0f);
  const V five = I::set1(5.0f);
  const V two = I::set1(2.0f);
  const V a = I::fnmadd(four, d[2], d[4]);  // d4 - 4 d2
  const V b = I::fnmadd(four, d[1], d[3]);  // d3 - 4 d1
  const V c = I::sub(d[4], d[2]);
  const V e = I::mul(two, I::sub(d[3], d[1]));
  o[0] = I::fmadd(four, d[0], I::fnmadd(five, d[2], d[4]));
  o[1] = I::add(a, b);
  o[2] = I::sub(a, b);
  o[3] = I::add(c, e);
  o[4] = I::sub(c, e);
  o[5] = I::fmadd(four, d[1], I::fnmadd(five, d[3], d[5]));
}

// Aᵀ applied to six values.
template <class I>
inline void outputRows(const typename I::V* m, typename I::V* o) {
  using V = typename I::V;
  const V s12 = I::add(m[1], m[2]);
  const V d12 = I::sub(m[1], m[2]);
  const V s34 = I::add(m[3], m[4]);
  const V d34 = I::sub(m[3], m[4]);
  o[0] = I::add(I::add(m[0], s12), s34);
  o[1] = I::fmadd(I::set1(2.0f), d34, d12);
  o[2] = I::fmadd(I::set1(4.0f), s34, s12);
  o[3] = I::add(I::fmadd(I::set1(8.0f), d34, d12), m[5]);
}

// G applied to three values.
template <class I>
inline void filterRows(typename I::V a, typename I::V b, typename I::V c, typename I::V* o) {
  using V = typename I::V;
  const V s = I::add(a, c);
  const V p = I::fmadd(I::set1(1.0f / 24.0f), a, I::mul(I::set1(1.0f / 6.0f), c));
  const V q = I::mul(I::set1(1.0f / 12.0f), b);
  o[0] = I::mul(I::set1(0.25f), a);
  o[1] = I::mul(I::set1(-1.0f / 6.0f), I::add(s, b));
  o[2] = I::mul(I::set1(-1.0f / 6.0f), I::sub(s, b));
  o[3] = I::add(p, q);
  o[4] = I::sub(p, q);
  o[5] = c;
}

inline const Grid& locate(const Geometry& g, int tile, int* ty, int* tx) {
  int i = 0;
  while (tile >= g.grid[i].firstTile + g.grid[i].count) ++i;
  const Grid& gr = g.grid[i];
  const int local = tile - gr.firstTile;
  *ty = local / gr.tilesX;
  *tx = local % gr.tilesX;
  return gr;
}

// The nine taps of input channel ci for n output channels from `first` (an OIHW index) on,
// `perOut` apart: taps[tap][j] for output channel j; lanes from n on are zero.
template <class I>
inline void tapsOf(const float* w, ptrdiff_t first, ptrdiff_t perOut, int n, float (*taps)[I::L]) {
  constexpr int L = I::L;
  const float* from = w + first;
  for (int j = 0; j < n; ++j) {
    for (int tap = 0; tap < 9; ++tap) taps[tap][j] = from[j * perOut + tap];
  }
  for (int j = n; j < L; ++j) {
    for (int tap = 0; tap < 9; ++tap) taps[tap][j] = 0;
  }
}

// The same from half-precision bits, eight output channels at a time: taps 0 to 7 of each
// channel's filter read as one vector and transposed, tap 8 gathered, then widened (exactly).
template <class I>
inline void tapsOf(const unsigned char* w, ptrdiff_t first, ptrdiff_t perOut, int n,
                   float (*taps)[I::L]) {
  constexpr int L = I::L;
  for (int j0 = 0; j0 < L; j0 += 8) {
    const int m = smaller(8, n - j0);
    __m128i r[8];
    alignas(16) unsigned short last[8] = {};
    for (int j = 0; j < 8; ++j) {
      if (j < m) {
        const unsigned char* from = w + 2 * (first + (j0 + j) * perOut);
        r[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        std::memcpy(&last[j], from + 16, 2);
      } else {
        r[j] = _mm_setzero_si128();
      }
    }
    // 8 × 8 halves: rows of channels to rows of taps.
    __m128i a[8], b[8];
    for (int k = 0; k < 4; ++k) {
      a[2 * k] = _mm_unpacklo_epi16(r[2 * k], r[2 * k + 1]);
      a[2 * k + 1] = _mm_unpackhi_epi16(r[2 * k], r[2 * k + 1]);
    }
    for (int k = 0; k < 2; ++k) {
      b[4 * k] = _mm_unpacklo_epi32(a[4 * k], a[4 * k + 2]);
      b[4 * k + 1] = _mm_unpackhi_epi32(a[4 * k], a[4 * k + 2]);
      b[4 * k + 2] = _mm_unpacklo_epi32(a[4 * k + 1], a[4 * k + 3]);
      b[4 * k + 3] = _mm_unpackhi_epi32(a[4 * k + 1], a[4 * k + 3]);
    }
    for (int k = 0; k < 4; ++k) {
      I::widenHalves(_mm_unpacklo_epi64(b[k], b[4 + k]), taps[2 * k] + j0);
      I::widenHalves(_mm_unpackhi_epi64(b[k], b[4 + k]), taps[2 * k + 1] + j0);
    }
    I::widenHalves(_mm_load_si128(reinterpret_cast<const __m128i*>(last)), taps[8] + j0);
  }
}

// Rows [rowBegin, rowEnd) of the transformed filters (elements 6·rowBegin to 6·rowEnd - 1) of
// input channels [ciBegin, ciEnd) and output channels [coBegin, coEnd) (a multiple of L apart):
// element 6·rowBegin + e, channel pair (ci, co) at u[e·plane + ci·ld + co - coBegin]. Rows past
// cin and columns past cout become zero.
template <class I, typename W>
void transformFilters(const Geometry& g, const W* w, int ciBegin, int ciEnd, int coBegin, int coEnd,
                      int rowBegin, int rowEnd, float* u, ptrdiff_t ld, ptrdiff_t plane) {
  using V = typename I::V;
  constexpr int L = I::L;
  const ptrdiff_t perOut = static_cast<ptrdiff_t>(g.cin) * 9;  // OIHW: one output channel
  const int elements = 6 * (rowEnd - rowBegin);
  for (int ci = ciBegin; ci < ciEnd; ++ci) {
    for (int co = coBegin; co < coEnd; co += L) {
      float* out = u + static_cast<ptrdiff_t>(ci) * ld + (co - coBegin);
      if (ci >= g.cin) {
        for (int e = 0; e < elements; ++e) I::store(out + e * plane, I::zero());
        continue;
      }
      // The nine taps of L output channels side by side (channels past cout are zero).
      alignas(64) float taps[9][L];
      tapsOf<I>(w, co * perOut + ci * 9, perOut, smaller(L, g.cout - co), taps);
      V cols[6][3];
      for (int c = 0; c < 3; ++c) {
        V o[6];
        filterRows<I>(I::load(taps[c]), I::load(taps[3 + c]), I::load(taps[6 + c]), o);
        for (int r = 0; r < 6; ++r) cols[r][c] = o[r];
      }
      for (int r = rowBegin; r < rowEnd; ++r) {
        V o[6];
        filterRows<I>(cols[r][0], cols[r][1], cols[r][2], o);
        for (int k = 0; k < 6; ++k) I::store(out + ((r - rowBegin) * 6 + k) * plane, o[k]);
      }
    }
  }
}

template <class I>
void transformWeights(const Geometry& g, const Weights& w, float* u, int ciBegin, int ciEnd) {
  const ptrdiff_t plane = static_cast<ptrdiff_t>(g.cinP) * g.coutP;
  if (w.halves) {
    return transformFilters<I>(g, w.halves, ciBegin, ciEnd, 0, g.coutP, 0, 6, u, g.coutP, plane);
  }
  transformFilters<I>(g, w.floats, ciBegin, ciEnd, 0, g.coutP, 0, 6, u, g.coutP, plane);
}

template <class I>
void transformWeightRows(const Geometry& g, const Weights& w, int rowBegin, int rowEnd, int coBegin,
                         int cols, float* u) {
  const ptrdiff_t plane = static_cast<ptrdiff_t>(g.cinP) * cols;
  const int coEnd = coBegin + cols;
  if (w.halves) {
    return transformFilters<I>(g, w.halves, 0, g.cinP, coBegin, coEnd, rowBegin, rowEnd, u, cols,
                               plane);
  }
  transformFilters<I>(g, w.floats, 0, g.cinP, coBegin, coEnd, rowBegin, rowEnd, u, cols, plane);
}

// One 6×6 patch of vectors at p (steps between rows and columns in elements) to 36 vectors.
// S and T are the element types read and written (I::load and I::store take both).
template <class I, typename S = float, typename T = float>
inline void inputPatch(const S* p, ptrdiff_t rowStep, ptrdiff_t colStep, T* out,
                       ptrdiff_t strideE) {
  using V = typename I::V;
  V t[6][6];
  for (int c = 0; c < 6; ++c) {
    V d[6];
    V o[6];
    for (int r = 0; r < 6; ++r) d[r] = I::load(p + r * rowStep + c * colStep);
    inputRows<I>(d, o);
    for (int r = 0; r < 6; ++r) t[r][c] = o[r];
  }
  for (int r = 0; r < 6; ++r) {
    V o[6];
    inputRows<I>(t[r], o);
    for (int k = 0; k < 6; ++k) I::store(out + (r * 6 + k) * strideE, o[k]);
  }
}

// Offset of grid point (gy, gx) of grid gr in a channel block of L channels.
template <int L>
inline ptrdiff_t pointAt(const Geometry& g, const Grid& gr, int gy, int gx) {
  return (static_cast<ptrdiff_t>(gr.py + g.dilation * gy) * g.width + gr.px + g.dilation * gx) * L;
}

inline bool patchInside(const Grid& gr, int gy0, int gx0) {
  return gy0 >= 0 && gx0 >= 0 && gy0 + kPatch <= gr.rows && gx0 + kPatch <= gr.cols;
}

// The patch from (gy0, gx0) of one channel block, zero outside the grid, as 36 vectors in a row.
template <class I, typename S>
inline void gatherPatch(const Geometry& g, const Grid& gr, const S* plane, int gy0, int gx0,
                        float* patch) {
  constexpr int L = I::L;
  for (int r = 0; r < kPatch; ++r) {
    const int gy = gy0 + r;
    for (int c = 0; c < kPatch; ++c) {
      const int gx = gx0 + c;
      float* q = patch + (r * kPatch + c) * L;
      if (gy >= 0 && gy < gr.rows && gx >= 0 && gx < gr.cols) {
        I::store(q, I::load(plane + pointAt<L>(g, gr, gy, gx)));
      } else {
        I::store(q, I::zero());
      }
    }
  }
}

// Tile after tile, all channel blocks of a tile together: each row of v is written whole.
template <class I, typename S = float, typename T = float>
void transformInput(const Geometry& g, const S* src, int tileBegin, int tileEnd, T* v,
                    ptrdiff_t strideE) {
  constexpr int L = I::L;
  const int d = g.dilation;
  const ptrdiff_t colStep = static_cast<ptrdiff_t>(d) * L;
  const ptrdiff_t rowStep = static_cast<ptrdiff_t>(d) * g.width * L;
  alignas(64) float patch[kPatch * kPatch * L];
  for (int t = tileBegin; t < tileEnd; ++t) {
    int ty = 0;
    int tx = 0;
    const Grid& gr = locate(g, t, &ty, &tx);
    const int gy0 = ty * kTile - 1;
    const int gx0 = tx * kTile - 1;
    T* out = v + static_cast<ptrdiff_t>(t - tileBegin) * g.cinP;
    const bool inside = patchInside(gr, gy0, gx0);
    const ptrdiff_t corner = pointAt<L>(g, gr, gy0, gx0);
    for (int cb = 0; cb < g.cinP / L; ++cb) {
      const S* plane = src + cb * g.srcBlockStride;
      if (inside) {
        inputPatch<I, S, T>(plane + corner, rowStep, colStep, out + cb * L, strideE);
        continue;
      }
      gatherPatch<I>(g, gr, plane, gy0, gx0, patch);
      inputPatch<I, float, T>(patch, kPatch * L, L, out + cb * L, strideE);
    }
  }
}

// The same transform, one channel block of all the tiles after the other: a sweep along six
// source rows of one block, a few streams the hardware prefetchers follow, where a tile with
// all its blocks at once touches six rows of every block and waits on memory. For the fused
// mode's small v, which stays in the cache while its rows are filled block by block.
template <class I, typename S = float, typename T = float>
void transformInputBySweeps(const Geometry& g, const S* src, int tileBegin, int tileEnd, T* v,
                            ptrdiff_t strideE) {
  constexpr int L = I::L;
  const int d = g.dilation;
  const ptrdiff_t colStep = static_cast<ptrdiff_t>(d) * L;
  const ptrdiff_t rowStep = static_cast<ptrdiff_t>(d) * g.width * L;
  alignas(64) float patch[kPatch * kPatch * L];
  for (int cb = 0; cb < g.cinP / L; ++cb) {
    const S* plane = src + cb * g.srcBlockStride;
    for (int t = tileBegin; t < tileEnd; ++t) {
      int ty = 0;
      int tx = 0;
      const Grid& gr = locate(g, t, &ty, &tx);
      const int gy0 = ty * kTile - 1;
      const int gx0 = tx * kTile - 1;
      T* out = v + static_cast<ptrdiff_t>(t - tileBegin) * g.cinP + cb * L;
      if (patchInside(gr, gy0, gx0)) {
        inputPatch<I, S, T>(plane + pointAt<L>(g, gr, gy0, gx0), rowStep, colStep, out, strideE);
        continue;
      }
      gatherPatch<I>(g, gr, plane, gy0, gx0, patch);
      inputPatch<I, float, T>(patch, kPatch * L, L, out, strideE);
    }
  }
}

// c[MR][NV·L] = a[MR][k] · b[k][NV·L]; rows of a lda apart, of b ldb, of c ldc.
template <class I, int MR, int NV>
inline void microKernel(const float* a, ptrdiff_t lda, const float* b, ptrdiff_t ldb, float* c,
                        ptrdiff_t ldc, int k) {
  using V = typename I::V;
  constexpr int L = I::L;
  // Fully unrolled, so that the accumulators live in registers.
  V acc[MR][NV];
#pragma GCC unroll 16
  for (int i = 0; i < MR; ++i)
#pragma GCC unroll 4
    for (int j = 0; j < NV; ++j) acc[i][j] = I::zero();
  for (int p = 0; p < k; ++p) {
    V bv[NV];
#pragma GCC unroll 4
    for (int j = 0; j < NV; ++j) bv[j] = I::load(b + j * L);
#pragma GCC unroll 16
    for (int i = 0; i < MR; ++i) {
      const V av = I::bcast(a + i * lda);
#pragma GCC unroll 4
      for (int j = 0; j < NV; ++j) acc[i][j] = I::fmadd(av, bv[j], acc[i][j]);
    }
    ++a;
    b += ldb;
  }
#pragma GCC unroll 16
  for (int i = 0; i < MR; ++i)
#pragma GCC unroll 4
    for (int j = 0; j < NV; ++j) I::store(c + i * ldc + j * L, acc[i][j]);
}

template <class I>
void multiply(const Geometry& g, const float* v, ptrdiff_t vStrideE, const float* u, float* m,
              ptrdiff_t mStrideE, int rows) {
  constexpr int L = I::L;
  constexpr int MR = I::kRows;
  constexpr int NV = I::kCols;
  const int k = g.cinP;
  const int n = g.coutP;
  const ptrdiff_t plane = static_cast<ptrdiff_t>(k) * n;
  for (int e = 0; e < kElems; ++e) {
    const float* ve = v + e * vStrideE;
    const float* ue = u + e * plane;
    float* me = m + e * mStrideE;
    int col = 0;
    for (; col + NV * L <= n; col += NV * L) {
      for (int r = 0; r < rows; r += MR) {
        microKernel<I, MR, NV>(ve + static_cast<ptrdiff_t>(r) * k, k, ue + col, n,
                               me + static_cast<ptrdiff_t>(r) * n + col, n, k);
      }
    }
    for (; col < n; col += L) {
      for (int r = 0; r < rows; r += MR) {
        microKernel<I, MR, 1>(ve + static_cast<ptrdiff_t>(r) * k, k, ue + col, n,
                              me + static_cast<ptrdiff_t>(r) * n + col, n, k);
      }
    }
  }
}

// T: the element type of the residual and the destination.
template <class I, typename T = float>
void transformOutput(const Geometry& g, const float* m, ptrdiff_t strideE, const float* bias,
                     const T* residual, T* dst, int tileBegin, int tileEnd) {
  using V = typename I::V;
  constexpr int L = I::L;
  const int d = g.dilation;
  for (int t = tileBegin; t < tileEnd; ++t) {
    int ty = 0;
    int tx = 0;
    const Grid& gr = locate(g, t, &ty, &tx);
    const int gy0 = ty * kTile;
    const int gx0 = tx * kTile;
    const int rows = smaller(kTile, gr.rows - gy0);
    const int cols = smaller(kTile, gr.cols - gx0);
    const float* in = m + static_cast<ptrdiff_t>(t - tileBegin) * g.coutP;
    ptrdiff_t offset[kTile][kTile];
    for (int i = 0; i < kTile; ++i)
      for (int j = 0; j < kTile; ++j)
        offset[i][j] =
            (static_cast<ptrdiff_t>(gr.py + d * (gy0 + i)) * g.width + gr.px + d * (gx0 + j)) * L;
    for (int cb = 0; cb < g.coutP / L; ++cb) {
      V half[4][6];
      for (int k = 0; k < 6; ++k) {
        V col[6];
        V o[4];
        for (int r = 0; r < 6; ++r) col[r] = I::load(in + (r * 6 + k) * strideE + cb * L);
        outputRows<I>(col, o);
        for (int i = 0; i < 4; ++i) half[i][k] = o[i];
      }
      const V b = I::load(bias + cb * L);
      T* plane = dst + cb * g.dstBlockStride;
      // Every pixel of a plane aligned as a vector is (L floats each).
      const bool streamed =
          g.stream && reinterpret_cast<std::uintptr_t>(plane) % sizeof(typename I::V) == 0;
      const T* res = residual ? residual + cb * g.resBlockStride : nullptr;
      for (int i = 0; i < rows; ++i) {
        V y[4];
        outputRows<I>(half[i], y);
        for (int j = 0; j < cols; ++j) {
          V x = I::add(y[j], b);
          if (g.residual == 2) x = I::add(x, I::load(res + offset[i][j]));
          if (g.relu) x = I::max(x, I::zero());
          if (g.residual == 1) x = I::add(x, I::load(res + offset[i][j]));
          if constexpr (sizeof(T) == sizeof(float)) {
            if (streamed) {
              I::stream(plane + offset[i][j], x);
              continue;
            }
          }
          I::store(plane + offset[i][j], x);
        }
      }
    }
  }
  if (g.stream) _mm_sfence();  // the streamed stores are seen before the piece is done
}

// S: the element type of the source.
template <class I, typename S = float>
void head(const Geometry& g, const S* src, const float* w, float bias, float* dst, int rowBegin,
          int rowEnd) {
  using V = typename I::V;
  constexpr int L = I::L;
  const int d = g.dilation;
  const int width = g.width;
  for (int y = rowBegin; y < rowEnd; ++y) {
    for (int x0 = 0; x0 < width; x0 += L) {
      const int n = smaller(L, width - x0);
      const bool inside = n == L && x0 - d >= 0 && x0 + L - 1 + d < width;
      V acc[L];
      for (int j = 0; j < L; ++j) acc[j] = I::zero();
      for (int cb = 0; cb < g.cinP / L; ++cb) {
        for (int ky = 0; ky < 3; ++ky) {
          const int yy = y + d * (ky - 1);
          if (yy < 0 || yy >= g.height) continue;
          const S* row = src + cb * g.srcBlockStride + static_cast<ptrdiff_t>(yy) * width * L;
          const float* wk = w + (cb * 9 + ky * 3) * L;
          const V w0 = I::load(wk);
          const V w1 = I::load(wk + L);
          const V w2 = I::load(wk + 2 * L);
          if (inside) {
            const S* p = row + static_cast<ptrdiff_t>(x0) * L;
            for (int j = 0; j < L; ++j) {
              acc[j] = I::fmadd(w0, I::load(p + (j - d) * L), acc[j]);
              acc[j] = I::fmadd(w1, I::load(p + j * L), acc[j]);
              acc[j] = I::fmadd(w2, I::load(p + (j + d) * L), acc[j]);
            }
            continue;
          }
          for (int j = 0; j < n; ++j) {
            const int x = x0 + j;
            if (x - d >= 0)
              acc[j] = I::fmadd(w0, I::load(row + static_cast<ptrdiff_t>(x - d) * L), acc[j]);
            acc[j] = I::fmadd(w1, I::load(row + static_cast<ptrdiff_t>(x) * L), acc[j]);
            if (x + d < width)
              acc[j] = I::fmadd(w2, I::load(row + static_cast<ptrdiff_t>(x + d) * L), acc[j]);
          }
        }
      }
      V s = I::add(I::reduceLanes(acc), I::set1(bias));
      if (g.relu) s = I::max(s, I::zero());
      float* out = dst + static_cast<ptrdiff_t>(y) * width + x0;
      if (n == L) {
        I::store(out, s);
      } else {
        alignas(64) float tmp[L];
        I::store(tmp, s);
        std::memcpy(out, tmp, sizeof(float) * static_cast<std::size_t>(n));
      }
    }
  }
}

// kGroupSweeps: the fused mode's groups transformed by sweeps (transformInputBySweeps).
template <class I, bool kGroupSweeps = false>
const Kernels& kernelTable() {
  static const Kernels table = {
      I::kRows,
      transformWeights<I>,
      transformWeightRows<I>,
      transformInput<I>,
      kGroupSweeps ? transformInputBySweeps<I> : transformInput<I>,
      multiply<I>,
      transformOutput<I>,
      head<I>,
  };
  return table;
}

}  // namespace platform::net::winograd::detail::TOVALEN_WINOGRAD_ISA_NAMESPACE
