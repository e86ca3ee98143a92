#include "platform/net/winograd/winograd.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "platform/host/cpu_features.h"
#include "platform/host/cpus.h"
#include "platform/host/work_pool.h"
#include "platform/net/winograd/kernels.h"

namespace platform::net::winograd {

using detail::Bf16Kernels;
using detail::Geometry;
using detail::Grid;
using detail::Kernels;
using std::ptrdiff_t;

namespace {

constexpr std::size_t kAlign = 64;
constexpr int kMaxSide = 1 << 15;
constexpr int kMaxChannels = 1 << 15;
constexpr std::size_t kMaxBatchedBytes = std::size_t{128} << 20;
// The batched mode's transformed tiles (in and out) at most, per chunk of the layer's tiles: a
// layer with more runs chunk after chunk (its weights transformed for each, unless kept). A
// chunk of 32 MB keeps many products' worth of tiles and halves the largest scratch of the
// network at 1024 × 672 in single precision (120 MB, 256 -> 64 channels on 168 × 256).
constexpr std::size_t kBatchedChunkBytes = std::size_t{32} << 20;
// Destinations of at least this much are stored past the caches, which they would not fit in
// anyway: no line is read before it is written. bench/winograd --half, 2 threads (AMD Zen 5,
// AVX2): 64 -> 64 channels on 512 × 512 (64 MB) 30.9 -> 23.9 ms, 128 -> 64 61.1 -> 54.3,
// 64 -> 32 18.8 -> 16.1; the network at 1024² about 2 % faster.
constexpr std::size_t kStreamBytes = std::size_t{16} << 20;

// Expects to > 0: 20 to a multiple of 16 gives 32, and 32 stays 32.
std::size_t roundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }
int roundUp(int n, int to) { return (n + to - 1) / to * to; }

// Memory from aligned_alloc has to go back through free, not delete[].
struct FreeAligned {
  void operator()(float* p) const { std::free(p); }
};
using AlignedFloats = std::unique_ptr<float[], FreeAligned>;

// The size is rounded because aligned_alloc takes multiples of the alignment. The zero fill is
// relied on: the bias past cout and the head's weights past cin are never written afterwards.
AlignedFloats allocate(std::size_t floats) {
  const std::size_t bytes = roundUp(std::max<std::size_t>(floats, 1) * sizeof(float), kAlign);
  void* p = std::aligned_alloc(kAlign, bytes);
  if (!p) throw std::bad_alloc();
  std::memset(p, 0, bytes);
  return AlignedFloats(static_cast<float*>(p));
}

// The float kernels of an instruction set and tiling; the AVX-512 ones for kAvx512Bf16, whose
// own kernels (bf16KernelsFor) take what differs.
const Kernels* kernelsFor(Isa isa, int tile) {
  return isa == Isa::kAvx2 ? &detail::avx2Kernels(tile) : &detail::avx512Kernels(tile);
}

const Bf16Kernels* bf16KernelsFor(Isa isa) {
  return isa == Isa::kAvx512Bf16 ? &detail::avx512Bf16Kernels() : nullptr;
}

int threadsFor(int requested) { return requested > 0 ? requested : host::threadBudget(); }

// Pieces of the transforms: tiles per piece of the batched mode's input and output transforms,
// input channels per piece of the weight transform, rows per piece of the head.
constexpr int kTransformTiles = 32;
constexpr int kWeightChannels = 16;
// Rows of transformed elements (six for F(4×4, 3×3)) per piece of the batched mode's weight
// transform: with 2,
// 8.6 MB of transformed weights a thread for 1024 -> 512 channels, and three pieces for every
// block of output channels. bench/winograd --half, 2 threads (AMD Zen 5, AVX2): 1 to 6 rows
// within 10 % of each other; against the whole transform into the scratch before the products
// (75 MB there), 512 -> 512 on 16 × 16 with dilation 4 took 3.5 ms against 6.5 (kept: 2.5),
// 1024 -> 512 on 32 × 32 with dilation 2 14.2 against 19.5 (kept: 12.8).
constexpr int kWeightRows = 2;
// Up to this much, the batched mode's transformed weights are made whole at each run (256 ->
// 256 channels: 9.4 MB), which leaves its products many more pieces to share.
constexpr std::size_t kWholeWeightBytes = std::size_t{10} << 20;
constexpr int kHeadRows = 8;
// The batched product runs as one single-threaded matrix product per transformed element and
// block of this many output channels (where they divide evenly).
constexpr int kProductColumns = 64;

// Returns false so that a check can report and return in one statement. A null error drops the
// text.
bool fail(std::string* error, const char* text) {
  if (error) *error = text;
  return false;
}

bool checkIsa(Isa isa, std::string* error) {
  if (isaSupported(isa)) return true;
  return fail(error, isa == Isa::kAvx512Bf16 ? "winograd: this CPU has no AVX-512 BF16"
                     : isa == Isa::kAvx512   ? "winograd: this CPU has no AVX-512"
                                             : "winograd: this CPU has no AVX2 and FMA");
}

// The dilation limit is also the size of Geometry's grid array, which has room for 8 · 8 phases.
bool checkSize(int channels, int height, int width, int dilation, std::string* error) {
  if (channels < 1 || channels > kMaxChannels) return fail(error, "winograd: bad channel count");
  if (height < 1 || width < 1 || height > kMaxSide || width > kMaxSide)
    return fail(error, "winograd: bad image size");
  if (dilation < 1 || dilation > detail::kMaxDilation)
    return fail(error, "winograd: dilation must be 1 to 8");
  return true;
}

// Strides count floats, not bytes. Zero or less means that the channel blocks follow one another
// without a gap.
ptrdiff_t blockStride(ptrdiff_t given, int height, int width, int block) {
  return given > 0 ? given : static_cast<ptrdiff_t>(height) * width * block;
}

void describeGrids(Geometry* g) {
  const int d = g->dilation;
  g->grids = d * d;
  int first = 0;
  for (int i = 0; i < g->grids; ++i) {
    Grid& gr = g->grid[i];
    gr.py = i / d;
    gr.px = i % d;
    gr.rows = gr.py < g->height ? (g->height - gr.py + d - 1) / d : 0;
    gr.cols = gr.px < g->width ? (g->width - gr.px + d - 1) / d : 0;
    gr.tilesX = (gr.cols + g->tile - 1) / g->tile;
    gr.count = gr.tilesX * ((gr.rows + g->tile - 1) / g->tile);
    gr.firstTile = first;
    first += gr.count;
  }
  g->tiles = first;
}

}  // namespace

bool isaSupported(Isa isa) {
  const host::CpuFeatures& cpu = host::cpuFeatures();
  switch (isa) {
    case Isa::kAvx2:
      return cpu.avx2Fma;
    case Isa::kAvx512:
      return cpu.avx512f;
    case Isa::kAvx512Bf16:
      return cpu.avx512Bf16;
  }
  return false;
}

int blockOf(Isa isa) { return isa == Isa::kAvx2 ? 8 : 16; }

struct Winograd3x3::Impl {
  Geometry g{};
  const Kernels* kernels = nullptr;
  const Bf16Kernels* bf16 = nullptr;  // for kAvx512Bf16
  Multiply mode = Multiply::kFused;
  int threads = 1;
  int group = 0;            // tiles per group, fused mode
  detail::Weights weights;  // the caller's, OIHW
  AlignedFloats bias;       // coutP
  // Transformed weights when kept: float, or bfloat16 for kAvx512Bf16; shared with the other
  // layers of the same weights.
  std::shared_ptr<const void> kept;
  std::size_t weightFloats = 0;
  std::size_t weightBytes = 0;  // in the scratch, 0 when kept
  std::size_t threadBytes = 0;  // per thread, fused mode
  std::size_t rowBytes = 0;     // per thread, batched mode: one row of the weights' transform
  int chunk = 0;                // batched mode: tiles per chunk
  std::size_t vBytes = 0;       // batched mode, one chunk
  std::size_t mBytes = 0;
  std::size_t productBytes = 0;  // per thread, the matrix product's own scratch
  std::size_t scratchTotal = 0;
  // Batched mode: the product of one transformed element's tiles and one block of `columns`
  // output channels, single-threaded, with memory objects and a stream for each thread. The
  // block's transformed weights are rows `columns` apart (rows of the transform made for the
  // piece) or coutP apart (kept, or transformed whole at each run).
  int columns = 0;
  dnnl::engine engine;
  dnnl::matmul product;
  dnnl::memory::desc vDesc, uDesc, mDesc, productScratchDesc;
  struct ProductSlot {
    dnnl::stream stream;
    dnnl::memory v, u, m, scratch;
  };
  mutable std::vector<ProductSlot> slots;  // run() is never called twice at once

  void transformWeights(float* u) const;
  void transformWeights(Bf16* u) const;
  template <typename T, typename U>
  void runFused(const T* src, T* dst, const T* residual, const U* u, char* scratch) const;
  void runBatched(const float* src, float* dst, const float* residual, const float* u,
                  char* scratch) const;
};

namespace {

// The weights of `layer` transformed as it keeps them: float, or bfloat16 for kAvx512Bf16.
std::shared_ptr<const void> makeTransformed(const Winograd3x3::Impl& layer) {
  if (layer.bf16) {
    const std::size_t bytes = roundUp(layer.weightFloats * sizeof(Bf16), kAlign);
    void* p = std::aligned_alloc(kAlign, bytes);
    if (!p) throw std::bad_alloc();
    std::shared_ptr<Bf16> u(static_cast<Bf16*>(p), [](Bf16* q) { std::free(q); });
    layer.transformWeights(u.get());
    return u;
  }
  AlignedFloats floats = allocate(layer.weightFloats);
  layer.transformWeights(floats.get());
  return std::shared_ptr<float>(floats.release(), FreeAligned());
}

}  // namespace

Winograd3x3::Winograd3x3(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
Winograd3x3::~Winograd3x3() = default;

std::unique_ptr<Winograd3x3> Winograd3x3::create(const Conv3x3Desc& desc, std::string* error) {
  if (!checkIsa(desc.isa, error)) return nullptr;
  if (!checkSize(desc.inChannels, desc.height, desc.width, desc.dilation, error) ||
      !checkSize(desc.outChannels, desc.height, desc.width, desc.dilation, error))
    return nullptr;
  if (desc.tile != 4 && (desc.tile != 6 || desc.isa == Isa::kAvx512Bf16)) {
    fail(error, desc.isa == Isa::kAvx512Bf16 ? "winograd: bfloat16 layers take tiles of 4"
                                             : "winograd: the tile must be 4 or 6");
    return nullptr;
  }
  if (!desc.weights && !desc.halfWeights && !desc.transformed) {
    fail(error, "winograd: no weights");
    return nullptr;
  }
  if (desc.halfWeights && !desc.weights && !desc.transformed &&
      (desc.isa == Isa::kAvx512Bf16 || !host::cpuFeatures().f16c)) {
    fail(error, desc.isa == Isa::kAvx512Bf16
                    ? "winograd: bfloat16 layers take single-precision weights"
                    : "winograd: half-precision weights need F16C");
    return nullptr;
  }
  const int block = blockOf(desc.isa);
  const ptrdiff_t plane = static_cast<ptrdiff_t>(desc.height) * desc.width * block;
  if ((desc.srcBlockStride > 0 && desc.srcBlockStride < plane) ||
      (desc.dstBlockStride > 0 && desc.dstBlockStride < plane) ||
      (desc.residualBlockStride > 0 && desc.residualBlockStride < plane)) {
    fail(error, "winograd: channel blocks overlap");
    return nullptr;
  }
  try {
    auto impl = std::make_unique<Impl>();
    Geometry& g = impl->g;
    g.tile = desc.tile;
    g.patch = g.tile + 2;
    g.elems = g.patch * g.patch;
    g.cin = desc.inChannels;
    g.cout = desc.outChannels;
    g.cinP = roundUp(g.cin, block);
    g.coutP = roundUp(g.cout, block);
    g.height = desc.height;
    g.width = desc.width;
    g.dilation = desc.dilation;
    g.block = block;
    g.srcBlockStride = blockStride(desc.srcBlockStride, g.height, g.width, block);
    g.dstBlockStride = blockStride(desc.dstBlockStride, g.height, g.width, block);
    g.resBlockStride = blockStride(desc.residualBlockStride, g.height, g.width, block);
    g.relu = desc.relu;
    g.residual = desc.residual == Residual::kAfterRelu    ? 1
                 : desc.residual == Residual::kBeforeRelu ? 2
                                                          : 0;
    const std::size_t dstBytes =
        sizeof(float) * static_cast<std::size_t>(g.dstBlockStride) * (g.coutP / block);
    g.stream = desc.isa != Isa::kAvx512Bf16 &&
               (desc.streamOutput > 0 || (desc.streamOutput < 0 && dstBytes >= kStreamBytes));
    describeGrids(&g);
    impl->kernels = kernelsFor(desc.isa, g.tile);
    impl->bf16 = bf16KernelsFor(desc.isa);
    impl->threads = threadsFor(desc.threads);

    impl->weights.floats = desc.weights;
    if (!desc.weights) impl->weights.halves = static_cast<const unsigned char*>(desc.halfWeights);
    impl->bias = allocate(g.coutP);
    if (desc.bias) std::copy(desc.bias, desc.bias + g.cout, impl->bias.get());

    Multiply mode = desc.multiply;
    if (mode == Multiply::kAuto) {
      // The fused pass streams all 36 transformed filter matrices through the cache for each
      // group of tiles: it wins on large maps with at most 128 channels in and out (measured:
      // 64→64 at 512², 128→64 at 512², 128→128 at 256²). Elsewhere one batched product over
      // all tiles reuses each filter matrix far better (2–4× faster from 128→256 at 128² on).
      // The batched product holds every transformed tile twice (in and out); past
      // kMaxBatchedBytes the fused pass, whose scratch is per thread, is taken instead.
      // Large maps: 2048 tiles of F(4×4, 3×3), as many transformed elements of F(6×6, 3×3).
      const std::size_t elements = static_cast<std::size_t>(g.elems) * g.tiles;
      const std::size_t batched = sizeof(float) * elements * (g.cinP + g.coutP);
      const bool fused =
          (g.cinP <= 128 && g.coutP <= 128 && elements >= 2048 * 36) || batched > kMaxBatchedBytes;
      mode = fused ? Multiply::kFused : Multiply::kBatched;
    }
    if (impl->bf16 && mode != Multiply::kFused) {
      fail(error, "winograd: bfloat16 layers run in the fused mode only");
      return nullptr;
    }
    impl->mode = mode;

    impl->weightFloats = static_cast<std::size_t>(g.elems) * g.cinP * g.coutP;
    if (desc.transformed) {
      impl->kept = desc.transformed;
    } else if (desc.keepTransformedWeights || impl->bf16) {
      impl->kept = makeTransformed(*impl);
    } else {
      impl->weightBytes = roundUp(impl->weightFloats * sizeof(float), kAlign);
    }

    const int rows = impl->bf16 ? impl->bf16->rowsPerKernel : impl->kernels->rowsPerKernel;
    // The transformed tiles of one group: bfloat16 or float in, float out.
    const std::size_t vElement = impl->bf16 ? sizeof(Bf16) : sizeof(float);
    if (mode == Multiply::kFused) {
      int group = desc.tileGroup;
      if (group <= 0) {
        const std::size_t budget = 384 * 1024;
        const std::size_t perTile = g.elems * (vElement * g.cinP + sizeof(float) * g.coutP);
        group = static_cast<int>(budget / perTile) / rows * rows;
        group = std::clamp(group, rows, 8 * rows);
        // Enough groups for every thread to take several: a thread slowed down by others then
        // costs only its own groups.
        const int perThread = (g.tiles + 4 * impl->threads - 1) / (4 * impl->threads);
        group = std::min(group, roundUp(std::max(perThread, 1), rows));
      }
      impl->group = roundUp(group, rows);
      impl->threadBytes = roundUp(vElement * g.elems * impl->group * g.cinP, kAlign) +
                          roundUp(sizeof(float) * g.elems * impl->group * g.coutP, kAlign);
      impl->scratchTotal = impl->weightBytes + impl->threadBytes * impl->threads;
    } else {
      const std::size_t all =
          sizeof(float) * g.elems * static_cast<std::size_t>(g.tiles) * (g.cinP + g.coutP);
      const auto chunks = static_cast<int>((all + kBatchedChunkBytes - 1) / kBatchedChunkBytes);
      impl->chunk = desc.chunkTiles > 0 ? std::min(desc.chunkTiles, g.tiles)
                                        : (g.tiles + chunks - 1) / chunks;
      impl->vBytes = roundUp(sizeof(float) * g.elems * impl->chunk * g.cinP, kAlign);
      impl->mBytes = roundUp(sizeof(float) * g.elems * impl->chunk * g.coutP, kAlign);
      // One product per transformed element and block of output channels: a chunk's tiles ×
      // cinP times cinP × columns, rows of the result coutP apart. Made while OpenMP is held to
      // one thread, it runs single-threaded in a piece of its own.
      using dt = dnnl::memory::data_type;
      impl->columns = g.coutP >= 2 * kProductColumns && g.coutP % kProductColumns == 0
                          ? kProductColumns
                          : g.coutP;
      // Not kept, large transformed weights are transformed by the piece that uses them: none
      // in the scratch but rows of each thread's. Small ones are transformed whole at each run,
      // before the products, which then take pieces of one element each.
      if (!impl->kept && impl->weightBytes > kWholeWeightBytes) {
        impl->weightBytes = 0;
        impl->rowBytes =
            roundUp(sizeof(float) * g.patch * kWeightRows * g.cinP * impl->columns, kAlign);
      }
      impl->scratchTotal = impl->weightBytes + impl->vBytes + impl->mBytes +
                           impl->rowBytes * static_cast<std::size_t>(impl->threads);
      const dnnl::memory::dim tiles = impl->chunk, k = g.cinP, n = impl->columns,
                              ld = impl->rowBytes > 0 ? impl->columns : g.coutP;
      host::holdOpenMPToOneThread();
      impl->engine = dnnl::engine(dnnl::engine::kind::cpu, 0);
      impl->vDesc = dnnl::memory::desc({tiles, k}, dt::f32, dnnl::memory::dims{k, 1});
      impl->uDesc = dnnl::memory::desc({k, n}, dt::f32, dnnl::memory::dims{ld, 1});
      impl->mDesc = dnnl::memory::desc({tiles, n}, dt::f32, dnnl::memory::dims{g.coutP, 1});
      dnnl::primitive_attr attr;
      attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
      const dnnl::matmul::primitive_desc pd(
          dnnl::matmul::desc(impl->vDesc, impl->uDesc, impl->mDesc), attr, impl->engine);
      impl->product = dnnl::matmul(pd);
      impl->productScratchDesc = pd.scratchpad_desc();
      impl->productBytes = roundUp(impl->productScratchDesc.get_size(), kAlign);
      impl->scratchTotal += impl->productBytes * static_cast<std::size_t>(impl->threads);
      for (int t = 0; t < impl->threads; ++t) {
        Impl::ProductSlot slot;
        slot.stream = dnnl::stream(impl->engine);
        slot.v = dnnl::memory(impl->vDesc, impl->engine, DNNL_MEMORY_NONE);
        slot.u = dnnl::memory(impl->uDesc, impl->engine, DNNL_MEMORY_NONE);
        slot.m = dnnl::memory(impl->mDesc, impl->engine, DNNL_MEMORY_NONE);
        if (impl->productBytes > 0) {
          slot.scratch = dnnl::memory(impl->productScratchDesc, impl->engine, DNNL_MEMORY_NONE);
        }
        impl->slots.push_back(std::move(slot));
      }
    }
    return std::unique_ptr<Winograd3x3>(new Winograd3x3(std::move(impl)));
  } catch (const std::bad_alloc&) {
    fail(error, "winograd: out of memory");
  } catch (const dnnl::error& e) {
    if (error) *error = std::string("winograd: oneDNN matmul: ") + e.what();
  }
  return nullptr;
}

std::size_t Winograd3x3::scratchBytes() const { return impl_->scratchTotal; }
Multiply Winograd3x3::multiply() const { return impl_->mode; }

std::shared_ptr<const void> Winograd3x3::transformWeights(const Conv3x3Desc& desc,
                                                          std::string* error) {
  Conv3x3Desc d = desc;
  d.transformed.reset();
  d.keepTransformedWeights = true;
  d.multiply = Multiply::kFused;  // the mode does not change the transform
  const auto layer = create(d, error);
  if (!layer) return nullptr;
  return layer->impl_->kept;
}

// Split by input channel, so the threads write separate rows of u within each element's matrix.
void Winograd3x3::Impl::transformWeights(float* u) const {
  host::forEachRange(static_cast<std::size_t>(g.cinP), kWeightChannels, threads,
                     [&](std::size_t begin, std::size_t end, int) {
                       kernels->transformWeights(g, weights, u, static_cast<int>(begin),
                                                 static_cast<int>(end));
                     });
}

void Winograd3x3::Impl::transformWeights(Bf16* u) const {
  host::forEachRange(static_cast<std::size_t>(g.cinP), kWeightChannels, threads,
                     [&](std::size_t begin, std::size_t end, int) {
                       bf16->transformWeights(g, weights.floats, u, static_cast<int>(begin),
                                              static_cast<int>(end));
                     });
}

// T: the activations' element type; U: the transformed tiles' and weights' (float or bfloat16).
template <typename T, typename U>
void Winograd3x3::Impl::runFused(const T* src, T* dst, const T* residual, const U* u,
                                 char* scratch) const {
  // The float kernels or the bfloat16 ones: their tables name their functions alike.
  const auto& k = [&]() -> const auto& {
    if constexpr (std::is_same_v<U, Bf16>) {
      return *bf16;
    } else {
      return *kernels;
    }
  }
  ();
  const int groups = (g.tiles + group - 1) / group;
  const ptrdiff_t vStride = static_cast<ptrdiff_t>(group) * g.cinP;
  const ptrdiff_t mStride = static_cast<ptrdiff_t>(group) * g.coutP;
  const std::size_t vBytesHere = roundUp(sizeof(U) * g.elems * group * g.cinP, kAlign);
  const int rows = k.rowsPerKernel;
  host::forEachPiece(static_cast<std::size_t>(groups), threads, [&](std::size_t i, int slot) {
    char* mine = scratch + threadBytes * static_cast<std::size_t>(slot);
    U* v = reinterpret_cast<U*>(mine);
    float* m = reinterpret_cast<float*>(mine + vBytesHere);
    const int t0 = static_cast<int>(i) * group;
    const int t1 = std::min(t0 + group, g.tiles);
    if constexpr (std::is_same_v<U, Bf16>) {
      k.transformInput(g, src, t0, t1, v, vStride);
    } else {
      k.transformGroupInput(g, src, t0, t1, v, vStride);
    }
    const int n = t1 - t0;
    const int padded = roundUp(n, rows);
    if (padded > n) {
      for (int e = 0; e < g.elems; ++e)
        std::memset(v + e * vStride + static_cast<ptrdiff_t>(n) * g.cinP, 0,
                    sizeof(U) * static_cast<std::size_t>(padded - n) * g.cinP);
    }
    k.multiply(g, v, vStride, u, m, mStride, padded);
    k.transformOutput(g, m, mStride, bias.get(), residual, dst, t0, t1);
  });
}

void Winograd3x3::Impl::runBatched(const float* src, float* dst, const float* residual,
                                   const float* u, char* scratch) const {
  float* v = reinterpret_cast<float*>(scratch);
  float* m = reinterpret_cast<float*>(scratch + vBytes);
  char* productScratch = scratch + vBytes + mBytes;
  char* rows = productScratch + productBytes * static_cast<std::size_t>(threads);
  const ptrdiff_t vStride = static_cast<ptrdiff_t>(chunk) * g.cinP;
  const ptrdiff_t mStride = static_cast<ptrdiff_t>(chunk) * g.coutP;
  const int blocks = g.coutP / columns;
  // The products of element e and one block of output channels.
  const auto multiplyBlock = [&](ptrdiff_t e, ptrdiff_t column, float* ue, int slot) {
    ProductSlot& s = slots[static_cast<std::size_t>(slot)];
    s.v.set_data_handle(v + e * vStride);
    s.u.set_data_handle(ue);
    s.m.set_data_handle(m + e * mStride + column);
    std::unordered_map<int, dnnl::memory> args{
        {DNNL_ARG_SRC, s.v}, {DNNL_ARG_WEIGHTS, s.u}, {DNNL_ARG_DST, s.m}};
    if (productBytes > 0) {
      s.scratch.set_data_handle(productScratch + productBytes * static_cast<std::size_t>(slot));
      args.emplace(DNNL_ARG_SCRATCHPAD, s.scratch);
    }
    product.execute(s.stream, args);
    s.stream.wait();
  };
  for (int first = 0; first < g.tiles; first += chunk) {
    const int count = std::min(chunk, g.tiles - first);
    host::forEachRange(static_cast<std::size_t>(count), kTransformTiles, threads,
                       [&](std::size_t t0, std::size_t t1, int) {
                         kernels->transformInput(g, src, first + static_cast<int>(t0),
                                                 first + static_cast<int>(t1),
                                                 v + static_cast<ptrdiff_t>(t0) * g.cinP, vStride);
                       });
    // The rows past a last, shorter chunk are multiplied too (their results are not read).
    if (count < chunk) {
      for (int e = 0; e < g.elems; ++e)
        std::memset(v + e * vStride + static_cast<ptrdiff_t>(count) * g.cinP, 0,
                    sizeof(float) * static_cast<std::size_t>(chunk - count) * g.cinP);
    }
    if (u) {
      host::forEachPiece(
          static_cast<std::size_t>(g.elems * blocks), threads, [&](std::size_t piece, int slot) {
            const auto e = static_cast<ptrdiff_t>(piece) / blocks;
            const ptrdiff_t column = static_cast<ptrdiff_t>(piece) % blocks * columns;
            multiplyBlock(
                e, column,
                const_cast<float*>(u) + e * static_cast<ptrdiff_t>(g.cinP) * g.coutP + column,
                slot);
          });
    } else {
      // A piece per block of output channels and kWeightRows rows of elements: those rows
      // of the block's weights transformed into the thread's scratch, then their products. The
      // pieces of a block follow each other, so that its weights are read from the cache after
      // the first.
      const ptrdiff_t plane = static_cast<ptrdiff_t>(g.cinP) * columns;
      const int parts = g.patch / kWeightRows;
      host::forEachPiece(
          static_cast<std::size_t>(parts * blocks), threads, [&](std::size_t piece, int slot) {
            const int row = static_cast<int>(piece % parts) * kWeightRows;
            const int column = static_cast<int>(piece / parts) * columns;
            auto* ur = reinterpret_cast<float*>(rows + rowBytes * static_cast<std::size_t>(slot));
            kernels->transformWeightRows(g, weights, row, row + kWeightRows, column, columns, ur);
            for (int e = 0; e < g.patch * kWeightRows; ++e)
              multiplyBlock(g.patch * row + e, column, ur + e * plane, slot);
          });
    }
    host::forEachRange(static_cast<std::size_t>(count), kTransformTiles, threads,
                       [&](std::size_t t0, std::size_t t1, int) {
                         kernels->transformOutput(g, m + static_cast<ptrdiff_t>(t0) * g.coutP,
                                                  mStride, bias.get(), residual, dst,
                                                  first + static_cast<int>(t0),
                                                  first + static_cast<int>(t1));
                       });
  }
}

void Winograd3x3::run(const Bf16* src, Bf16* dst, const Bf16* residual, void* scratch) const {
  const Impl& p = *impl_;
  if (!p.bf16) return;
  if (p.g.residual == 0) residual = nullptr;
  p.runFused(src, dst, residual, static_cast<const Bf16*>(p.kept.get()),
             static_cast<char*>(scratch));
}

void Winograd3x3::run(const float* src, float* dst, const float* residual, void* scratch) const {
  const Impl& p = *impl_;
  if (p.bf16) return;
  char* bytes = static_cast<char*>(scratch);
  const float* u = static_cast<const float*>(p.kept.get());
  if (!u && p.weightBytes > 0) {
    float* fresh = reinterpret_cast<float*>(bytes);
    p.transformWeights(fresh);
    u = fresh;
  }
  if (p.g.residual == 0) residual = nullptr;
  if (p.mode == Multiply::kFused) {
    p.runFused(src, dst, residual, u, bytes + p.weightBytes);
  } else {
    p.runBatched(src, dst, residual, u, bytes + p.weightBytes);
  }
}

struct Head3x3::Impl {
  Geometry g{};
  const Kernels* kernels = nullptr;
  const Bf16Kernels* bf16 = nullptr;  // for kAvx512Bf16
  int threads = 1;
  AlignedFloats weights;  // [cb][tap][block]
  float bias = 0.0f;
};

Head3x3::Head3x3(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Head3x3::~Head3x3() = default;

std::unique_ptr<Head3x3> Head3x3::create(const Head3x3Desc& desc, std::string* error) {
  if (!checkIsa(desc.isa, error)) return nullptr;
  if (!checkSize(desc.inChannels, desc.height, desc.width, desc.dilation, error)) return nullptr;
  if (!desc.weights) {
    fail(error, "winograd: no weights");
    return nullptr;
  }
  const int block = blockOf(desc.isa);
  if (desc.srcBlockStride > 0 &&
      desc.srcBlockStride < static_cast<ptrdiff_t>(desc.height) * desc.width * block) {
    fail(error, "winograd: channel blocks overlap");
    return nullptr;
  }
  try {
    auto impl = std::make_unique<Impl>();
    Geometry& g = impl->g;
    g.cin = desc.inChannels;
    g.cinP = roundUp(g.cin, block);
    g.cout = 1;
    g.coutP = block;
    g.height = desc.height;
    g.width = desc.width;
    g.dilation = desc.dilation;
    g.block = block;
    g.srcBlockStride = blockStride(desc.srcBlockStride, g.height, g.width, block);
    g.relu = desc.relu;
    impl->kernels = kernelsFor(desc.isa, 4);  // the head uses no tiling
    impl->bf16 = bf16KernelsFor(desc.isa);
    impl->threads = threadsFor(desc.threads);
    impl->weights = allocate(static_cast<std::size_t>(g.cinP) * 9);
    for (int ci = 0; ci < g.cin; ++ci)
      for (int tap = 0; tap < 9; ++tap)
        impl->weights[(static_cast<std::size_t>(ci / block) * 9 + tap) * block + ci % block] =
            desc.weights[static_cast<std::size_t>(ci) * 9 + tap];
    impl->bias = desc.bias;
    return std::unique_ptr<Head3x3>(new Head3x3(std::move(impl)));
  } catch (const std::bad_alloc&) {
    fail(error, "winograd: out of memory");
  }
  return nullptr;
}

void Head3x3::run(const Bf16* src, float* dst) const {
  const Impl& p = *impl_;
  if (!p.bf16) return;
  host::forEachRange(static_cast<std::size_t>(p.g.height), kHeadRows, p.threads,
                     [&](std::size_t begin, std::size_t end, int) {
                       p.bf16->head(p.g, src, p.weights.get(), p.bias, dst, static_cast<int>(begin),
                                    static_cast<int>(end));
                     });
}

void Head3x3::run(const float* src, float* dst) const {
  const Impl& p = *impl_;
  if (p.bf16) return;
  host::forEachRange(static_cast<std::size_t>(p.g.height), kHeadRows, p.threads,
                     [&](std::size_t begin, std::size_t end, int) {
                       p.kernels->head(p.g, src, p.weights.get(), p.bias, dst,
                                       static_cast<int>(begin), static_cast<int>(end));
                     });
}

}  // namespace platform::net::winograd
