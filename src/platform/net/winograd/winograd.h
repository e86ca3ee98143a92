#pragma once

// Fast 3×3 convolutions for the network runner, on channel-blocked activations.
//
// Layout. Every tensor these kernels read or write is one image in oneDNN's blocked layout
// nChw8c (or nChw16c): channel blocks of `block` channels, each block an H × W plane of
// `block`-float pixels, the channel count padded up to a multiple of `block`. A tensor is given
// as a pointer to its first block plus the distance in floats between consecutive blocks, so a
// view can be a channel slice of a larger tensor (start at a multiple of `block` channels). The
// padding lanes of a source must hold finite values (oneDNN keeps them zero); the padding lanes
// of a destination are written with zeros (given a residual whose padding lanes are zero).
//
// Winograd3x3 computes a 3×3 convolution with bias, stride 1 and padding equal to the dilation,
// by Winograd's F(4×4, 3×3) or, in single precision, F(6×6, 3×3) (Conv3x3Desc::tile): 8 × 8
// patches for 6 × 6 outputs, 1.78 multiplies per output against 2.25, for larger rounding
// errors (up to 1.5 × F(4×4, 3×3)'s as measured, about 1e-5 of the output's scale) and 64
// transformed weights per filter instead of 36. Dilation d runs as d × d undilated convolutions on
// the decimated grids. ReLU and a residual Add are fused into the output transform, and the output
// may go straight into a channel slice of a concatenation; in single precision, a destination
// larger than the caches is stored past them (Conv3x3Desc::streamOutput). The batched mode runs a
// layer of many tiles in chunks, so that its scratch stays within a few tens of megabytes.
//
// Head3x3 is a direct 3×3 convolution with one output channel (the matte head).
//
// Kernels exist for AVX2 + FMA (block 8) and AVX-512 (block 16), chosen by the CPU's
// features at run time, and for AVX-512 BF16 (block 16, Isa::kAvx512Bf16): there the
// activations are bfloat16 (uint16_t bits, the upper half of a float), the transformed tiles
// and weights are rounded to bfloat16 and their products summed in single precision; the
// transforms, bias, ReLU and residual are computed in single precision and only what is stored
// is rounded. On a CPU without them, create() fails with a message and the caller uses another
// convolution.
//
// Weights: the layer reads the caller's 3×3 weights (which must outlive it), in single or in
// half precision (a model's float16 weights where they lie, widened exactly as they are read),
// and by default transforms them at every run(): the fused mode, and the batched mode where
// they are small, all of them into the scratch buffer; the batched mode's large ones two rows of
// transformed elements (of six, or eight with tiles of 6) for one block of output channels at a
// time, into a piece of scratch of its own thread that the cache holds, just before the products
// that read it. Either gives the same values; one allocation of the largest scratchBytes() can
// serve all layers. Keeping the transformed weights instead (keepTransformedWeights) saves that
// time for 4 × the memory of single-precision weights, 7.1 × with tiles of 6 (bfloat16 layers
// always keep them, at 8 bytes per weight). The transformed weights depend only on the weights,
// the channel counts and the tile: made once (transformWeights) they serve every layer of those
// weights, whatever its size and dilation (Conv3x3Desc::transformed).
//
// Use per layer: where a layer is worth it is a matter of measurement (bench/winograd):
// dilation 8 on small maps and shapes where oneDNN's own convolution is faster stay with it.
//
// Threads: run() cuts every layer into many pieces (groups of tiles, blocks of channels or
// rows) on the program's work pool (platform/host/work_pool.h), with at most the thread count
// given at creation (default the thread budget then). The result does not depend on the thread
// count. Layers are immutable after creation; run() may be called again and again, but not
// concurrently on the same layer or scratch buffer.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform::net::winograd {

// The kernel sets; each needs its CPU features.
enum class Isa { kAvx2, kAvx512, kAvx512Bf16 };

bool isaSupported(Isa isa);
// The channel block of an instruction set's kernels: 8 for AVX2, 16 for AVX-512.
int blockOf(Isa isa);

// A bfloat16 value's bits.
using Bf16 = std::uint16_t;

// Where the residual of a fused Add goes relative to the ReLU.
enum class Residual {
  kNone,
  kAfterRelu,   // out = relu(conv + bias) + residual   (Conv → Relu → Add)
  kBeforeRelu,  // out = relu(conv + bias + residual)   (Conv → Add → Relu)
};

// How the element-wise products of the transformed tiles are computed.
enum class Multiply {
  kAuto,     // chosen from the layer's shape
  kFused,    // per group of tiles: input transform, products, output transform in one pass
  kBatched,  // whole transformed input first, then one batched matrix product (oneDNN matmul)
};

struct Conv3x3Desc {
  Isa isa = Isa::kAvx2;
  int inChannels = 0;
  int outChannels = 0;
  int height = 0;
  int width = 0;
  int dilation = 1;  // 1 to 8; padding equals the dilation
  // The output tile's side: 4, F(4×4, 3×3), or 6, F(6×6, 3×3) (not for kAvx512Bf16).
  int tile = 4;
  // outChannels × inChannels × 3 × 3 floats (OIHW), read at every run unless the transformed
  // weights are kept: they must outlive the layer. May be null when `transformed` or
  // `halfWeights` is given.
  const float* weights = nullptr;
  // The same weights as IEEE half-precision bits (little-endian, at any alignment), read instead
  // of `weights`; the results are those of their single-precision values. Not for kAvx512Bf16
  // layers; needs F16C.
  const void* halfWeights = nullptr;
  const float* bias = nullptr;  // outChannels floats, or null for none; copied
  bool relu = false;
  Residual residual = Residual::kNone;
  Multiply multiply = Multiply::kAuto;
  // Distances between channel blocks, in floats; 0 means height × width × block.
  std::ptrdiff_t srcBlockStride = 0;
  std::ptrdiff_t dstBlockStride = 0;
  std::ptrdiff_t residualBlockStride = 0;
  int threads = 0;  // 0: the thread budget at creation
  // Transform the weights once at creation and keep them (4 × the 3×3 weights' memory)
  // instead of transforming them into the scratch buffer at every run. Always so for
  // kAvx512Bf16.
  bool keepTransformedWeights = false;
  // Weights transformed already by transformWeights() for the same weights, channel counts
  // and instruction set, to keep instead of transforming them again; shared, not copied.
  std::shared_ptr<const void> transformed;
  int tileGroup = 0;   // tiles per group in the fused mode; 0 chooses
  int chunkTiles = 0;  // tiles per chunk in the batched mode; 0 chooses
  // Single precision: the output stored past the caches (where its planes are aligned as
  // vectors): 1 always, 0 never, -1 when the destination is larger than the caches hold.
  int streamOutput = -1;
};

class Winograd3x3 {
 public:
  // Null plus a one-line reason when the description is invalid or the CPU lacks the ISA.
  static std::unique_ptr<Winograd3x3> create(const Conv3x3Desc& desc, std::string* error);
  ~Winograd3x3();
  Winograd3x3(const Winograd3x3&) = delete;
  Winograd3x3& operator=(const Winograd3x3&) = delete;

  // The weights of `desc` transformed as a layer keeps them (its weights, channel counts and
  // instruction set count); null plus a reason when the description is invalid.
  static std::shared_ptr<const void> transformWeights(const Conv3x3Desc& desc, std::string* error);

  // Bytes of scratch run() needs, aligned to 64 bytes. One buffer of the largest size can serve
  // all layers, one after the other.
  std::size_t scratchBytes() const;
  // The mode chosen (never kAuto).
  Multiply multiply() const;

  // src: inChannels, dst: outChannels, residual: outChannels (or null without a residual);
  // all nChw<block>c at height × width. scratch: scratchBytes(), 64-byte aligned. src and dst
  // must not overlap; residual may be dst itself (an in-place Add).
  void run(const float* src, float* dst, const float* residual, void* scratch) const;
  // The same for a kAvx512Bf16 layer, on bfloat16 activations.
  void run(const Bf16* src, Bf16* dst, const Bf16* residual, void* scratch) const;

  struct Impl;

 private:
  explicit Winograd3x3(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct Head3x3Desc {
  Isa isa = Isa::kAvx2;
  int inChannels = 0;
  int height = 0;
  int width = 0;
  int dilation = 1;                // padding equals the dilation
  const float* weights = nullptr;  // 1 × inChannels × 3 × 3 floats; copied
  float bias = 0.0f;
  bool relu = false;
  std::ptrdiff_t srcBlockStride = 0;  // 0 means height × width × block
  int threads = 0;                    // 0: the thread budget at creation
};

// 3×3 convolution to a single channel. The output is plain: height × width floats, row by row
// (nchw with one channel).
class Head3x3 {
 public:
  static std::unique_ptr<Head3x3> create(const Head3x3Desc& desc, std::string* error);
  ~Head3x3();
  Head3x3(const Head3x3&) = delete;
  Head3x3& operator=(const Head3x3&) = delete;

  void run(const float* src, float* dst) const;
  // The same for a kAvx512Bf16 head, from bfloat16 activations (computed in single precision).
  void run(const Bf16* src, float* dst) const;

  struct Impl;

 private:
  explicit Head3x3(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::net::winograd
