// The kernels, written once over a small vector interface `I` (lanes I::L = the channel block).
// Included by each kernels_<isa>.cc, compiled for that instruction set, inside a namespace of
// its own so that no inline function is shared between instruction sets.
//
// Two tilings, each a type W with its tile sides and its three transforms:
//   V = Bᵀ d B (input patch), U = G g Gᵀ (3×3 filter), Y = Aᵀ (U ⊙ V) A (output tile),
// element e = P·r + k of a transformed tile (patch side P) is entry (r, k).
// - F43: F(4×4, 3×3) on 6×6 patches, the points 0, ±1, ±2, ∞: 2.25 multiplies per output.
// - F63: F(6×6, 3×3) on 8×8 patches, the points 0, ±1, ±2, ±1/2, ∞: 1.78 multiplies per output.
//   Its matrices have larger entries (up to 5.25 in Bᵀ, 32 in Aᵀ), so its rounding errors are
//   larger than F43's (both about 1e-5 of the output's scale in single precision).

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
  // The points 1 and -1 share the even part a and the odd part b, as 2 and -2 share c and e, so
  // the second point of a pair costs only one subtraction.
  const V a = I::fnmadd(four, d[2], d[4]);  // d4 - 4 d2
  const V b = I::fnmadd(four, d[1], d[3]);  // d3 - 4 d1
  const V c = I::sub(d[4], d[2]);
  const V e = I::mul(two, I::sub(d[3], d[1]));
  // Six inputs of 1 give 0, -6, 0, 0, 0, 0. The filter 1, 1, 1 has -0.5 at the second place, the
  // product is 3, and outputRows turns that into 3, 3, 3, 3, the sum of the taps.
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
  // Output i weighs the value at point p by p to the power i, hence the factors 2, 4 and 8 on the
  // ±2 pair. The point 0 enters only the first output and the point ∞ only the last.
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
  // The fractions of the scheme sit in the filter transform, so the input and output transforms
  // get by with small whole factors. For the taps 1, 1, 1 p is 5/24 and q is 2/24, giving 7/24 and
  // 3/24 at the points ±2.
  const V p = I::fmadd(I::set1(1.0f / 24.0f), a, I::mul(I::set1(1.0f / 6.0f), c));
  const V q = I::mul(I::set1(1.0f / 12.0f), b);
  o[0] = I::mul(I::set1(0.25f), a);
  o[1] = I::mul(I::set1(-1.0f / 6.0f), I::add(s, b));
  o[2] = I::mul(I::set1(-1.0f / 6.0f), I::sub(s, b));
  o[3] = I::add(p, q);
  o[4] = I::sub(p, q);
  o[5] = c;
}

// F(6×6, 3×3): Bᵀ applied to eight values.
template <class I>
inline void inputRows63(const typename I::V* d, typename I::V* o) {
  using V = typename I::V;
  const V c525 = I::set1(5.25f);
  const V c425 = I::set1(4.25f);
  const V c125 = I::set1(1.25f);
  const V c25 = I::set1(2.5f);
  const V c4 = I::set1(4.0f);
  const V c2 = I::set1(2.0f);
  const V half = I::set1(0.5f);
  const V quarter = I::set1(0.25f);
  o[0] = I::fmadd(c525, I::sub(d[4], d[2]), I::sub(d[0], d[6]));
  o[7] = I::fmadd(c525, I::sub(d[3], d[5]), I::sub(d[7], d[1]));
  const V t1 = I::fnmadd(c425, d[4], I::add(d[2], d[6]));  // d2 + d6 - 4.25 d4
  const V t2 = I::fnmadd(c425, d[3], I::add(d[1], d[5]));  // d1 + d5 - 4.25 d3
  o[1] = I::add(t1, t2);
  o[2] = I::sub(t1, t2);
  const V t3 = I::fmadd(quarter, d[2], I::fnmadd(c125, d[4], d[6]));  // d2/4 - 1.25 d4 + d6
  const V t4 =
      I::fmadd(half, d[1], I::fnmadd(c25, d[3], I::mul(c2, d[5])));  // d1/2 - 2.5 d3 + 2 d5
  o[3] = I::add(t3, t4);
  o[4] = I::sub(t3, t4);
  const V t5 = I::fmadd(c4, I::fnmadd(c125, d[4], d[2]), d[6]);  // 4 d2 - 5 d4 + d6
  const V t6 =
      I::fmadd(c2, d[1], I::fnmadd(c25, d[3], I::mul(half, d[5])));  // 2 d1 - 2.5 d3 + d5/2
  o[5] = I::add(t5, t6);
  o[6] = I::sub(t5, t6);
}

// F(6×6, 3×3): Aᵀ applied to eight values.
template <class I>
inline void outputRows63(const typename I::V* m, typename I::V* o) {
  using V = typename I::V;
  const V a = I::add(m[1], m[2]);
  const V b = I::sub(m[1], m[2]);
  const V c = I::add(m[3], m[4]);
  const V e = I::sub(m[3], m[4]);
  const V f = I::add(m[5], m[6]);
  const V h = I::sub(m[5], m[6]);
  o[0] = I::add(I::add(m[0], a), I::add(c, f));
  o[1] = I::fmadd(I::set1(0.5f), h, I::fmadd(I::set1(2.0f), e, b));
  o[2] = I::fmadd(I::set1(0.25f), f, I::fmadd(I::set1(4.0f), c, a));
  o[3] = I::fmadd(I::set1(0.125f), h, I::fmadd(I::set1(8.0f), e, b));
  o[4] = I::fmadd(I::set1(0.0625f), f, I::fmadd(I::set1(16.0f), c, a));
  o[5] = I::add(I::fmadd(I::set1(0.03125f), h, I::fmadd(I::set1(32.0f), e, b)), m[7]);
}

// F(6×6, 3×3): G applied to three values.
template <class I>
inline void filterRows63(typename I::V a, typename I::V b, typename I::V c, typename I::V* o) {
  using V = typename I::V;
  const V s = I::add(a, c);
  const V p = I::fmadd(I::set1(1.0f / 90.0f), a, I::mul(I::set1(2.0f / 45.0f), c));
  const V q = I::mul(I::set1(1.0f / 45.0f), b);
  const V p2 = I::fmadd(I::set1(32.0f / 45.0f), a, I::mul(I::set1(8.0f / 45.0f), c));
  const V q2 = I::mul(I::set1(16.0f / 45.0f), b);
  o[0] = a;
  o[1] = I::mul(I::set1(-2.0f / 9.0f), I::add(s, b));
  o[2] = I::mul(I::set1(-2.0f / 9.0f), I::sub(s, b));
  o[3] = I::add(p, q);
  o[4] = I::sub(p, q);
  o[5] = I::add(p2, q2);
  o[6] = I::sub(p2, q2);
  o[7] = c;
}

// The tilings: F(N×N, 3×3) for N = 4 or 6, its sides, and its transforms on vectors of the
// instruction set I.
template <int N>
struct Tiling {
  static_assert(N == 4 || N == 6, "F(4×4, 3×3) or F(6×6, 3×3)");
  static constexpr int kTile = N;
  static constexpr int kPatch = N + 2;
  static constexpr int kElems = kPatch * kPatch;
  template <class I>
  static void input(const typename I::V* d, typename I::V* o) {
    if constexpr (N == 4) {
      inputRows<I>(d, o);
    } else {
      inputRows63<I>(d, o);
    }
  }
  template <class I>
  static void output(const typename I::V* m, typename I::V* o) {
    if constexpr (N == 4) {
      outputRows<I>(m, o);
    } else {
      outputRows63<I>(m, o);
    }
  }
  template <class I>
  static void filter(typename I::V a, typename I::V b, typename I::V c, typename I::V* o) {
    if constexpr (N == 4) {
      filterRows<I>(a, b, c, o);
    } else {
      filterRows63<I>(a, b, c, o);
    }
  }
};
using F43 = Tiling<4>;
using F63 = Tiling<6>;

// Finds the grid of a tile by scanning the running tile counts, then its row and column there.
// Empty grids are passed over because their range holds no tile. The tile must be below g.tiles,
// or the scan leaves the array. With grids of 4, 2, 2 and 1 tiles, tile 5 is the second tile of
// grid 1; at one tile per row that is ty = 1, tx = 0.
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

// Rows [rowBegin, rowEnd) of the transformed filters (elements P·rowBegin to P·rowEnd - 1 of
// the tiling W, patch side P) of input channels [ciBegin, ciEnd) and output channels
// [coBegin, coEnd) (a multiple of L apart): element P·rowBegin + e, channel pair (ci, co) at
// u[e·plane + ci·ld + co - coBegin]. Rows past cin and columns past cout become zero.
template <class I, class W, typename Src>
void transformFilters(const Geometry& g, const Src* w, int ciBegin, int ciEnd, int coBegin,
                      int coEnd, int rowBegin, int rowEnd, float* u, ptrdiff_t ld,
                      ptrdiff_t plane) {
  using V = typename I::V;
  constexpr int L = I::L;
  constexpr int P = W::kPatch;
  const ptrdiff_t perOut = static_cast<ptrdiff_t>(g.cin) * 9;  // OIHW: one output channel
  const int elements = P * (rowEnd - rowBegin);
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
      V cols[P][3];
      for (int c = 0; c < 3; ++c) {
        V o[P];
        W::template filter<I>(I::load(taps[c]), I::load(taps[3 + c]), I::load(taps[6 + c]), o);
        for (int r = 0; r < P; ++r) cols[r][c] = o[r];
      }
      for (int r = rowBegin; r < rowEnd; ++r) {
        V o[P];
        W::template filter<I>(cols[r][0], cols[r][1], cols[r][2], o);
        for (int k = 0; k < P; ++k) I::store(out + ((r - rowBegin) * P + k) * plane, o[k]);
      }
    }
  }
}

template <class I, class W>
void transformWeights(const Geometry& g, const Weights& w, float* u, int ciBegin, int ciEnd) {
  constexpr int P = W::kPatch;
  const ptrdiff_t plane = static_cast<ptrdiff_t>(g.cinP) * g.coutP;
  if (w.halves) {
    return transformFilters<I, W>(g, w.halves, ciBegin, ciEnd, 0, g.coutP, 0, P, u, g.coutP, plane);
  }
  transformFilters<I, W>(g, w.floats, ciBegin, ciEnd, 0, g.coutP, 0, P, u, g.coutP, plane);
}

template <class I, class W>
void transformWeightRows(const Geometry& g, const Weights& w, int rowBegin, int rowEnd, int coBegin,
                         int cols, float* u) {
  const ptrdiff_t plane = static_cast<ptrdiff_t>(g.cinP) * cols;
  const int coEnd = coBegin + cols;
  if (w.halves) {
    return transformFilters<I, W>(g, w.halves, 0, g.cinP, coBegin, coEnd, rowBegin, rowEnd, u, cols,
                                  plane);
  }
  transformFilters<I, W>(g, w.floats, 0, g.cinP, coBegin, coEnd, rowBegin, rowEnd, u, cols, plane);
}

// One P×P patch of vectors at p (steps between rows and columns in elements) to P² vectors.
// S and T are the element types read and written (I::load and I::store take both).
template <class I, class W, typename S = float, typename T = float>
inline void inputPatch(const S* p, ptrdiff_t rowStep, ptrdiff_t colStep, T* out,
                       ptrdiff_t strideE) {
  using V = typename I::V;
  constexpr int P = W::kPatch;
  V t[P][P];
  for (int c = 0; c < P; ++c) {
    V d[P];
    V o[P];
    for (int r = 0; r < P; ++r) d[r] = I::load(p + r * rowStep + c * colStep);
    W::template input<I>(d, o);
    for (int r = 0; r < P; ++r) t[r][c] = o[r];
  }
  for (int r = 0; r < P; ++r) {
    V o[P];
    W::template input<I>(t[r], o);
    for (int k = 0; k < P; ++k) I::store(out + (r * P + k) * strideE, o[k]);
  }
}

// Offset of grid point (gy, gx) of grid gr in a channel block of L channels.
template <int L>
inline ptrdiff_t pointAt(const Geometry& g, const Grid& gr, int gy, int gx) {
  return (static_cast<ptrdiff_t>(gr.py + g.dilation * gy) * g.width + gr.px + g.dilation * gx) * L;
}

template <class W>
inline bool patchInside(const Grid& gr, int gy0, int gx0) {
  return gy0 >= 0 && gx0 >= 0 && gy0 + W::kPatch <= gr.rows && gx0 + W::kPatch <= gr.cols;
}

// The patch from (gy0, gx0) of one channel block, zero outside the grid, as P² vectors in a row.
template <class I, class W, typename S>
inline void gatherPatch(const Geometry& g, const Grid& gr, const S* plane, int gy0, int gx0,
                        float* patch) {
  constexpr int L = I::L;
  constexpr int P = W::kPatch;
  for (int r = 0; r < P; ++r) {
    const int gy = gy0 + r;
    for (int c = 0; c < P; ++c) {
      const int gx = gx0 + c;
      float* q = patch + (r * P + c) * L;
      if (gy >= 0 && gy < gr.rows && gx >= 0 && gx < gr.cols) {
        I::store(q, I::load(plane + pointAt<L>(g, gr, gy, gx)));
      } else {
        I::store(q, I::zero());
      }
    }
  }
}

// Tile after tile, all channel blocks of a tile together: each row of v is written whole.
template <class I, class W, typename S = float, typename T = float>
void transformInput(const Geometry& g, const S* src, int tileBegin, int tileEnd, T* v,
                    ptrdiff_t strideE) {
  constexpr int L = I::L;
  constexpr int P = W::kPatch;
  const int d = g.dilation;
  const ptrdiff_t colStep = static_cast<ptrdiff_t>(d) * L;
  const ptrdiff_t rowStep = static_cast<ptrdiff_t>(d) * g.width * L;
  alignas(64) float patch[P * P * L];
  for (int t = tileBegin; t < tileEnd; ++t) {
    int ty = 0;
    int tx = 0;
    const Grid& gr = locate(g, t, &ty, &tx);
    const int gy0 = ty * W::kTile - 1;
    const int gx0 = tx * W::kTile - 1;
    T* out = v + static_cast<ptrdiff_t>(t - tileBegin) * g.cinP;
    const bool inside = patchInside<W>(gr, gy0, gx0);
    const ptrdiff_t corner = pointAt<L>(g, gr, gy0, gx0);
    for (int cb = 0; cb < g.cinP / L; ++cb) {
      const S* plane = src + cb * g.srcBlockStride;
      if (inside) {
        inputPatch<I, W, S, T>(plane + corner, rowStep, colStep, out + cb * L, strideE);
        continue;
      }
      gatherPatch<I, W>(g, gr, plane, gy0, gx0, patch);
      inputPatch<I, W, float, T>(patch, P * L, L, out + cb * L, strideE);
    }
  }
}

// The same transform, one channel block of all the tiles after the other: a sweep along the
// source rows of one block, a few streams the hardware prefetchers follow, where a tile with
// all its blocks at once touches the rows of every block and waits on memory. For the fused
// mode's small v, which stays in the cache while its rows are filled block by block.
template <class I, class W, typename S = float, typename T = float>
void transformInputBySweeps(const Geometry& g, const S* src, int tileBegin, int tileEnd, T* v,
                            ptrdiff_t strideE) {
  constexpr int L = I::L;
  constexpr int P = W::kPatch;
  const int d = g.dilation;
  const ptrdiff_t colStep = static_cast<ptrdiff_t>(d) * L;
  const ptrdiff_t rowStep = static_cast<ptrdiff_t>(d) * g.width * L;
  alignas(64) float patch[P * P * L];
  for (int cb = 0; cb < g.cinP / L; ++cb) {
    const S* plane = src + cb * g.srcBlockStride;
    for (int t = tileBegin; t < tileEnd; ++t) {
      int ty = 0;
      int tx = 0;
      const Grid& gr = locate(g, t, &ty, &tx);
      const int gy0 = ty * W::kTile - 1;
      const int gx0 = tx * W::kTile - 1;
      T* out = v + static_cast<ptrdiff_t>(t - tileBegin) * g.cinP + cb * L;
      if (patchInside<W>(gr, gy0, gx0)) {
        inputPatch<I, W, S, T>(plane + pointAt<L>(g, gr, gy0, gx0), rowStep, colStep, out, strideE);
        continue;
      }
      gatherPatch<I, W>(g, gr, plane, gy0, gx0, patch);
      inputPatch<I, W, float, T>(patch, P * L, L, out, strideE);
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
      // One input channel of tile i is spread over the lanes and multiplied with that channel's
      // weights for NV·L output channels.
      const V av = I::bcast(a + i * lda);
#pragma GCC unroll 4
      for (int j = 0; j < NV; ++j) acc[i][j] = I::fmadd(av, bv[j], acc[i][j]);
    }
    // The next input channel is one float on in a, but a whole row of ldb floats on in b. The sums
    // start at zero and overwrite c at the end, so c needs no clearing beforehand.
    ++a;
    b += ldb;
  }
#pragma GCC unroll 16
  for (int i = 0; i < MR; ++i)
#pragma GCC unroll 4
    for (int j = 0; j < NV; ++j) I::store(c + i * ldc + j * L, acc[i][j]);
}

// The products of `rows` rows (a multiple of MR) for NV vectors of columns from col. A narrow
// block (few vectors of columns) takes micro-kernels of several times MR rows where that many
// are left, so that it keeps as many accumulators in flight as a wide one (at least 8 hide the
// latency of the FMAs); each sum runs over k in the same order either way.
template <class I, int MR, int NV>
inline void multiplyColumns(const float* ve, const float* ue, float* me, int k, int n, int col,
                            int rows) {
  constexpr int kWide = MR * NV >= 8 ? MR : I::kRows * I::kCols / (NV * MR) * MR;
  int r = 0;
  if constexpr (kWide > MR) {
    for (; r + kWide <= rows; r += kWide) {
      microKernel<I, kWide, NV>(ve + static_cast<ptrdiff_t>(r) * k, k, ue + col, n,
                                me + static_cast<ptrdiff_t>(r) * n + col, n, k);
    }
  }
  for (; r < rows; r += MR) {
    microKernel<I, MR, NV>(ve + static_cast<ptrdiff_t>(r) * k, k, ue + col, n,
                           me + static_cast<ptrdiff_t>(r) * n + col, n, k);
  }
}

template <class I, class W>
void multiply(const Geometry& g, const float* v, ptrdiff_t vStrideE, const float* u, float* m,
              ptrdiff_t mStrideE, int rows) {
  constexpr int L = I::L;
  constexpr int MR = I::kRows;
  constexpr int NV = I::kCols;
  const int k = g.cinP;
  const int n = g.coutP;
  const ptrdiff_t plane = static_cast<ptrdiff_t>(k) * n;
  for (int e = 0; e < W::kElems; ++e) {
    const float* ve = v + e * vStrideE;
    const float* ue = u + e * plane;
    float* me = m + e * mStrideE;
    int col = 0;
    for (; col + NV * L <= n; col += NV * L)
      multiplyColumns<I, MR, NV>(ve, ue, me, k, n, col, rows);
    // What is left of the columns: fewer than NV vectors.
    const int left = (n - col) / L;
    if constexpr (NV > 2) {
      if (left >= 2) {
        multiplyColumns<I, MR, 2>(ve, ue, me, k, n, col, rows);
        col += 2 * L;
      }
    }
    for (; col < n; col += L) multiplyColumns<I, MR, 1>(ve, ue, me, k, n, col, rows);
  }
}

// T: the element type of the residual and the destination.
template <class I, class W, typename T = float>
void transformOutput(const Geometry& g, const float* m, ptrdiff_t strideE, const float* bias,
                     const T* residual, T* dst, int tileBegin, int tileEnd) {
  using V = typename I::V;
  constexpr int L = I::L;
  constexpr int P = W::kPatch;
  constexpr int N = W::kTile;
  const int d = g.dilation;
  for (int t = tileBegin; t < tileEnd; ++t) {
    int ty = 0;
    int tx = 0;
    const Grid& gr = locate(g, t, &ty, &tx);
    const int gy0 = ty * N;
    const int gx0 = tx * N;
    const int rows = smaller(N, gr.rows - gy0);
    const int cols = smaller(N, gr.cols - gx0);
    const float* in = m + static_cast<ptrdiff_t>(t - tileBegin) * g.coutP;
    ptrdiff_t offset[N][N];
    for (int i = 0; i < N; ++i)
      for (int j = 0; j < N; ++j)
        offset[i][j] =
            (static_cast<ptrdiff_t>(gr.py + d * (gy0 + i)) * g.width + gr.px + d * (gx0 + j)) * L;
    for (int cb = 0; cb < g.coutP / L; ++cb) {
      V half[N][P];
      for (int k = 0; k < P; ++k) {
        V col[P];
        V o[N];
        for (int r = 0; r < P; ++r) col[r] = I::load(in + (r * P + k) * strideE + cb * L);
        W::template output<I>(col, o);
        for (int i = 0; i < N; ++i) half[i][k] = o[i];
      }
      const V b = I::load(bias + cb * L);
      T* plane = dst + cb * g.dstBlockStride;
      // Every pixel of a plane aligned as a vector is (L floats each).
      const bool streamed =
          g.stream && reinterpret_cast<std::uintptr_t>(plane) % sizeof(typename I::V) == 0;
      const T* res = residual ? residual + cb * g.resBlockStride : nullptr;
      for (int i = 0; i < rows; ++i) {
        V y[N];
        W::template output<I>(half[i], y);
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

// The kernels of one tiling; kGroupSweeps: the fused mode's groups transformed by sweeps
// (transformInputBySweeps).
template <class I, class W, bool kGroupSweeps = false>
const Kernels& kernelTable() {
  static const Kernels table = {
      I::kRows,
      transformWeights<I, W>,
      transformWeightRows<I, W>,
      transformInput<I, W>,
      kGroupSweeps ? transformInputBySweeps<I, W> : transformInput<I, W>,
      multiply<I, W>,
      transformOutput<I, W>,
      head<I>,
  };
  return table;
}

}  // namespace platform::net::winograd::detail::TOVALEN_WINOGRAD_ISA_NAMESPACE
