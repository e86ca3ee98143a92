#pragma once

// The interface between the portable driver (winograd.cc) and the per-ISA kernels
// (kernels_avx2.cc, kernels_avx512.cc, kernels_avx512_bf16.cc, each compiled for its own
// instruction set).

#include <cstddef>

namespace platform::net::winograd::detail {

constexpr int kMaxDilation = 8;

// One decimated grid: the pixels (py + d·i, px + d·j) of the image.
struct Grid {
  int py, px;      // phase
  int rows, cols;  // grid size
  int tilesX;      // tiles per grid row
  int count;       // tiles in the grid
  int firstTile;   // index of its first tile in the layer's tile order
};

struct Geometry {
  // The tiling: F(4×4, 3×3) (tile 4, patch 6, 36 elements) or F(6×6, 3×3) (6, 8, 64).
  int tile;         // output tile side
  int patch;        // input patch side, tile + 2
  int elems;        // transformed elements per tile, patch²
  int cin, cout;    // real channel counts
  int cinP, coutP;  // padded to the block
  int height, width, dilation;
  int block;
  int grids;  // dilation², some possibly empty
  Grid grid[kMaxDilation * kMaxDilation];
  int tiles;  // all grids
  std::ptrdiff_t srcBlockStride, dstBlockStride, resBlockStride;
  bool relu;
  int residual;  // 0 none, 1 after ReLU, 2 before ReLU
  // Single precision: the output stored past the caches (a destination too large for them,
  // which would otherwise be read before it is written), where its planes are aligned.
  bool stream;
};

// A layer's OIHW 3×3 weights: single precision, or IEEE half-precision bits (little-endian, at
// any alignment: a model's float16 weights where they lie), widened exactly as they are read.
struct Weights {
  const float* floats = nullptr;
  const unsigned char* halves = nullptr;  // when set, instead of floats
};

// Transformed data: element e of tile row t, channel c is at base[e·strideE + t·rowStride + c],
// with rowStride the padded channel count.
struct Kernels {
  // Rows of the micro-kernel; the products run on row counts that are multiples of it.
  int rowsPerKernel;
  // u[e][ci][co] (coutP per row) from the OIHW weights w, for ci in [ciBegin, ciEnd) of cinP
  // (rows past cin and columns past cout become zero).
  void (*transformWeights)(const Geometry& g, const Weights& w, float* u, int ciBegin, int ciEnd);
  // Rows [rowBegin, rowEnd) of the same (elements patch·rowBegin to patch·rowEnd - 1), the
  // same values, for the output channels [coBegin, coBegin + cols) (cols a multiple of the
  // block) and every ci of cinP: element patch·rowBegin + e, channel coBegin + j at
  // u[e·cinP·cols + ci·cols + j].
  void (*transformWeightRows)(const Geometry& g, const Weights& w, int rowBegin, int rowEnd,
                              int coBegin, int cols, float* u);
  // Transformed tiles [tileBegin, tileEnd) into rows 0.. of v.
  void (*transformInput)(const Geometry& g, const float* src, int tileBegin, int tileEnd, float* v,
                         std::ptrdiff_t strideE);
  // The same for a group of the fused mode, whose v stays in the cache: the fastest order there.
  void (*transformGroupInput)(const Geometry& g, const float* src, int tileBegin, int tileEnd,
                              float* v, std::ptrdiff_t strideE);
  // m[e] = v[e] · u[e] for rows [0, rows), every element, rows a multiple of rowsPerKernel.
  void (*multiply)(const Geometry& g, const float* v, std::ptrdiff_t vStrideE, const float* u,
                   float* m, std::ptrdiff_t mStrideE, int rows);
  // Output tiles [tileBegin, tileEnd) from rows 0.. of m, with bias, ReLU and residual.
  void (*transformOutput)(const Geometry& g, const float* m, std::ptrdiff_t strideE,
                          const float* bias, const float* residual, float* dst, int tileBegin,
                          int tileEnd);
  // Direct 3×3 to one channel, output rows [rowBegin, rowEnd); w is [cb][tap][block].
  void (*head)(const Geometry& g, const float* src, const float* w, float bias, float* dst,
               int rowBegin, int rowEnd);
};

// The bfloat16 kernels (AVX-512 BF16, block 16; F(4×4, 3×3) only): activations, the transformed
// tiles and the transformed weights are bfloat16 (as uint16_t bits), the products summed in
// single precision into float m. The weights are transformed once, by transformWeights into u[e][ci
// / 2][co][2] (coutP per half row: each pair of input channels side by side, as VDPBF16PS reads
// them), for ci in [ciBegin, ciEnd), both even.
using bf16 = unsigned short;
struct Bf16Kernels {
  int rowsPerKernel;
  void (*transformWeights)(const Geometry& g, const float* w, bf16* u, int ciBegin, int ciEnd);
  void (*transformInput)(const Geometry& g, const bf16* src, int tileBegin, int tileEnd, bf16* v,
                         std::ptrdiff_t strideE);
  void (*multiply)(const Geometry& g, const bf16* v, std::ptrdiff_t vStrideE, const bf16* u,
                   float* m, std::ptrdiff_t mStrideE, int rows);
  void (*transformOutput)(const Geometry& g, const float* m, std::ptrdiff_t strideE,
                          const float* bias, const bf16* residual, bf16* dst, int tileBegin,
                          int tileEnd);
  void (*head)(const Geometry& g, const bf16* src, const float* w, float bias, float* dst,
               int rowBegin, int rowEnd);
};

// The float kernels of a tiling (Geometry::tile, 4 or 6).
const Kernels& avx2Kernels(int tile);
const Kernels& avx512Kernels(int tile);
const Bf16Kernels& avx512Bf16Kernels();

}  // namespace platform::net::winograd::detail
