// The fast 3×3 convolutions against a plain reference: the Winograd kernels in single precision
// (tiles of 4 and of 6) and in bfloat16 on each instruction set, their transformed weights serving
// every size, weights read as float16 giving their floats' bits, bad descriptions refused, and the
// matte head's direct convolution.

#include "platform/net/winograd/winograd.h"

#include "platform/net/winograd/kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace platform::net::winograd {
namespace {

// Plain-loop reference: 3×3, stride 1, padding = dilation, on planar (CHW) data.
std::vector<float> referenceConv(const std::vector<float>& in, int cin, int cout, int h, int w,
                                 int d, const std::vector<float>& weights,
                                 const std::vector<float>& bias, bool relu, Residual residual,
                                 const std::vector<float>& res) {
  // Weights are indexed by output channel, input channel, row and column. res is read only when a
  // residual is asked for, so it may be empty otherwise.
  std::vector<float> out(static_cast<std::size_t>(cout) * h * w);
  for (int co = 0; co < cout; ++co) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        double sum = bias.empty() ? 0.0 : bias[co];
        for (int ci = 0; ci < cin; ++ci) {
          for (int ky = 0; ky < 3; ++ky) {
            for (int kx = 0; kx < 3; ++kx) {
              // ky - 1 runs from -1 to 1, which centres the kernel on the output pixel; that is
              // what padding equal to the dilation means. Positions outside the image add nothing.
              const int yy = y + d * (ky - 1);
              const int xx = x + d * (kx - 1);
              if (yy < 0 || yy >= h || xx < 0 || xx >= w) continue;
              sum += static_cast<double>(weights[((co * cin + ci) * 3 + ky) * 3 + kx]) *
                     in[(static_cast<std::size_t>(ci) * h + yy) * w + xx];
            }
          }
        }
        const std::size_t at = (static_cast<std::size_t>(co) * h + y) * w + x;
        // The side of the ReLU matters: a sum of -2 with a residual of 1 gives max(-1, 0) = 0 when
        // added before, and 0 + 1 = 1 when added after.
        if (residual == Residual::kBeforeRelu) sum += res[at];
        if (relu) sum = std::max(sum, 0.0);
        if (residual == Residual::kAfterRelu) sum += res[at];
        out[at] = static_cast<float>(sum);
      }
    }
  }
  return out;
}

// The generator is passed by pointer and moves on with each call, so the order of calls in a test
// decides which values each tensor gets.
std::vector<float> randomValues(std::size_t n, float scale, std::mt19937* rng) {
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v) x = dist(*rng);
  return v;
}

// A blocked tensor of `blocks` channel blocks; the view of `channels` channels starts at block
// `first`. Lanes outside the view hold `fill`.
struct Blocked {
  int block, blocks, h, w;
  std::vector<float> data;
  Blocked(int block_, int blocks_, int h_, int w_, float fill)
      : block(block_),
        blocks(blocks_),
        h(h_),
        w(w_),
        data(static_cast<std::size_t>(block_) * blocks_ * h_ * w_, fill) {}
  // Distance in floats from one channel block to the next: a whole image of h * w pixels with
  // block lanes each.
  std::ptrdiff_t blockStride() const { return static_cast<std::ptrdiff_t>(h) * w * block; }
  // Channel c counts from block first. With blocks of 8 and first 1, channel 13 is in block 1 + 1
  // = 2, lane 5.
  float& at(int first, int c, int y, int x) {
    const std::size_t b = static_cast<std::size_t>(first + c / block);
    return data[((b * h + y) * w + x) * block + c % block];
  }
  float* view(int first) { return data.data() + first * blockStride(); }
  void put(int first, int channels, const std::vector<float>& chw) {
    // Rounds up to whole blocks: 13 channels in blocks of 8 fill 16 lanes, and lanes 13 to 15 are
    // set to zero over the fill value. Blocks outside the view keep their fill.
    const int padded = (channels + block - 1) / block * block;
    for (int c = 0; c < padded; ++c)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          at(first, c, y, x) =
              c < channels ? chw[(static_cast<std::size_t>(c) * h + y) * w + x] : 0.0f;
  }
};

// Owns 64-byte aligned working memory for a layer and frees it at scope end. The minimum of 64
// bytes gives a real block even when a layer asks for none.
struct AlignedScratch {
  void* p = nullptr;
  explicit AlignedScratch(std::size_t bytes)
      : p(std::aligned_alloc(64, std::max<std::size_t>(bytes, 64))) {}
  ~AlignedScratch() { std::free(p); }
};

const char* isaName(Isa isa) {
  return isa == Isa::kAvx512Bf16 ? "avx512bf16" : isa == Isa::kAvx512 ? "avx512" : "avx2";
}
const char* residualName(Residual r) {
  return r == Residual::kNone ? "none" : r == Residual::kAfterRelu ? "after-relu" : "before-relu";
}
const char* multiplyName(Multiply m) {
  return m == Multiply::kFused ? "fused" : m == Multiply::kBatched ? "batched" : "auto";
}

struct ConvCase {
  const char* name;
  int cin, cout, h, w, dilation;
  bool relu;
  Residual residual;
  Multiply multiply;
  int srcFirst = 0;  // the source is a slice starting at this block ...
  int srcExtra = 0;  // ... of a tensor with this many more blocks after it
  int dstFirst = 0;  // likewise for the destination
  int dstExtra = 0;
  bool keep = false;  // transformed weights kept
  int tileGroup = 0;
  bool inPlace = false;  // residual is the destination itself
  int chunkTiles = 0;
};

std::string describe(const ConvCase& c, Isa isa, int tile = 4) {
  std::ostringstream s;
  s << c.name << " [" << isaName(isa) << ", tile " << tile << "] cin=" << c.cin
    << " cout=" << c.cout << " h=" << c.h << " w=" << c.w << " dilation=" << c.dilation
    << " relu=" << c.relu << " residual=" << residualName(c.residual)
    << " multiply=" << multiplyName(c.multiply) << " src=" << c.srcFirst << "+" << c.srcExtra
    << " dst=" << c.dstFirst << "+" << c.dstExtra << " keep=" << c.keep << " group=" << c.tileGroup
    << " inPlace=" << c.inPlace << " chunk=" << c.chunkTiles;
  return s.str();
}

// Parameters print as their case names.
void PrintTo(const ConvCase& c, std::ostream* os) { *os << c.name; }

// Short names keep the rows of the table below readable.
constexpr Residual kNo = Residual::kNone;
constexpr Residual kAfter = Residual::kAfterRelu;
constexpr Residual kBefore = Residual::kBeforeRelu;
constexpr Multiply kFused = Multiply::kFused;
constexpr Multiply kBatched = Multiply::kBatched;

const ConvCase kConvCases[] = {
    // Sizes against the 4×4 tile: single pixel, smaller than a tile, exact, odd, several tiles.
    {"pixel", 1, 1, 1, 1, 1, false, kNo, kFused},
    {"smaller_than_tile", 3, 5, 3, 2, 1, false, kNo, kFused},
    {"one_tile", 8, 8, 4, 4, 1, true, kNo, kFused},
    {"odd", 13, 13, 7, 5, 1, true, kNo, kFused},
    {"many_tiles", 16, 24, 29, 31, 1, true, kNo, kFused},
    {"wide_channels", 40, 72, 9, 10, 1, true, kNo, kFused},
    // Groups of tiles: several per thread, a partial last one.
    {"small_groups", 13, 16, 22, 19, 1, false, kNo, kFused, 0, 0, 0, 0, false, 6},
    {"kept_weights", 13, 13, 11, 9, 1, true, kNo, kFused, 0, 0, 0, 0, true},
    // Each dilation; grids of a single pixel and empty grids.
    {"dilation2", 13, 13, 11, 14, 2, true, kNo, kFused},
    {"dilation4", 8, 13, 19, 17, 4, true, kNo, kFused},
    {"dilation4_tiny", 3, 8, 3, 5, 4, false, kNo, kFused},
    {"dilation8", 16, 8, 16, 16, 8, true, kNo, kFused},
    {"dilation8_odd", 5, 3, 21, 9, 8, false, kNo, kBatched},
    // Fused residual either side of the ReLU; in place.
    {"residual_after", 13, 13, 10, 11, 1, true, kAfter, kFused},
    {"residual_before", 16, 13, 10, 11, 2, true, kBefore, kFused},
    {"residual_no_relu", 8, 16, 6, 6, 1, false, kAfter, kBatched},
    {"residual_in_place", 16, 16, 9, 9, 1, true, kAfter, kFused, 0, 0, 0, 0, false, 0, true},
    // Slices of larger tensors (concatenation).
    {"dst_slice", 13, 13, 9, 7, 1, true, kNo, kFused, 0, 0, 2, 1},
    {"src_slice", 16, 8, 9, 7, 2, true, kBefore, kBatched, 1, 2, 1, 0},
    // The batched product.
    {"batched", 13, 40, 13, 9, 1, true, kNo, kBatched},
    {"batched_pixel", 1, 3, 1, 1, 1, false, kNo, kBatched},
    {"batched_dilation4", 24, 16, 17, 12, 4, true, kAfter, kBatched, 0, 0, 0, 0, true},
    // Its blocks of output channels; weights large enough to be transformed a few rows at a
    // time; chunks of tiles, the last one shorter.
    {"batched_blocks", 24, 128, 9, 7, 1, true, kNo, kBatched},
    {"batched_rows", 288, 256, 5, 6, 1, true, kAfter, kBatched},
    {"batched_chunks", 13, 24, 21, 19, 2, true, kBefore, kBatched, 0, 0, 0, 0, false, 0, false, 7},
    {"batched_rows_chunks", 288, 256, 9, 10, 1, false, kNo, kBatched, 0, 0, 0, 0, false, 0, false,
     3},
    {"auto", 24, 16, 15, 13, 1, true, kBefore, Multiply::kAuto},
};

class Winograd3x3Test : public ::testing::TestWithParam<std::tuple<Isa, int, ConvCase>> {};

// Both tilings within 1e-4 of the output's scale: measured at most 1.0e-5 for tiles of 4 and
// 1.5e-5 for tiles of 6 on these cases (AVX2).
TEST_P(Winograd3x3Test, MatchesReference) {
  const auto [isa, tile, c] = GetParam();
  if (!isaSupported(isa)) GTEST_SKIP() << isaName(isa) << " not available";
  const std::string what = describe(c, isa, tile);
  const int block = blockOf(isa);
  const int inBlocks = (c.cin + block - 1) / block;
  const int outBlocks = (c.cout + block - 1) / block;
  std::mt19937 rng(1234);
  const std::size_t plane = static_cast<std::size_t>(c.h) * c.w;
  const auto input = randomValues(plane * c.cin, 1.0f, &rng);
  const auto weights = randomValues(static_cast<std::size_t>(c.cout) * c.cin * 9,
                                    1.0f / std::sqrt(9.0f * static_cast<float>(c.cin)), &rng);
  const auto bias = randomValues(c.cout, 0.5f, &rng);
  std::vector<float> res;
  if (c.residual != kNo) res = randomValues(plane * c.cout, 1.0f, &rng);
  const auto expected = referenceConv(input, c.cin, c.cout, c.h, c.w, c.dilation, weights, bias,
                                      c.relu, c.residual, res);

  const float sentinel = 7.5f;
  Blocked src(block, c.srcFirst + inBlocks + c.srcExtra, c.h, c.w, sentinel);
  src.put(c.srcFirst, c.cin, input);
  // Lanes past cin in the last block are zero, as in oneDNN's padded layouts.
  Blocked dst(block, c.dstFirst + outBlocks + c.dstExtra, c.h, c.w, sentinel);
  Blocked resid(block, outBlocks, c.h, c.w, 0.0f);
  const float* residual = nullptr;
  if (c.residual != kNo) {
    if (c.inPlace) {
      dst.put(c.dstFirst, c.cout, res);
      residual = dst.view(c.dstFirst);
    } else {
      resid.put(0, c.cout, res);
      residual = resid.view(0);
    }
  }

  Conv3x3Desc desc;
  desc.isa = isa;
  desc.inChannels = c.cin;
  desc.outChannels = c.cout;
  desc.height = c.h;
  desc.width = c.w;
  desc.dilation = c.dilation;
  desc.tile = tile;
  desc.weights = weights.data();
  desc.bias = bias.data();
  desc.relu = c.relu;
  desc.residual = c.residual;
  desc.multiply = c.multiply;
  desc.srcBlockStride = src.blockStride();
  desc.dstBlockStride = dst.blockStride();
  desc.residualBlockStride = c.inPlace ? dst.blockStride() : resid.blockStride();
  desc.keepTransformedWeights = c.keep;
  desc.tileGroup = c.tileGroup;
  desc.chunkTiles = c.chunkTiles;
  std::string error;
  auto layer = Winograd3x3::create(desc, &error);
  ASSERT_TRUE(layer) << what << ": " << error;
  if (c.multiply == Multiply::kAuto) {
    EXPECT_NE(layer->multiply(), Multiply::kAuto) << what;
  } else {
    EXPECT_EQ(layer->multiply(), c.multiply) << what;
  }
  AlignedScratch scratch(layer->scratchBytes());
  // Twice: the second run must not depend on what the first left in the scratch.
  for (int pass = 0; pass < 2; ++pass) {
    layer->run(src.view(c.srcFirst), dst.view(c.dstFirst), residual, scratch.p);
  }
  if (c.inPlace) {
    // A second in-place run adds the residual again; compare against one run only.
    dst.put(c.dstFirst, c.cout, res);
    layer->run(src.view(c.srcFirst), dst.view(c.dstFirst), residual, scratch.p);
  }

  float peak = 0.0f;
  for (float v : expected) peak = std::max(peak, std::abs(v));
  const float tolerance = 1e-4f * std::max(peak, 1.0f);
  float worst = 0.0f;
  int wc = 0, wy = 0, wx = 0;
  for (int co = 0; co < outBlocks * block; ++co) {
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) {
        const float want =
            co < c.cout ? expected[(static_cast<std::size_t>(co) * c.h + y) * c.w + x] : 0.0f;
        const float diff = std::abs(dst.at(c.dstFirst, co, y, x) - want);
        if (!(diff <= worst)) {
          worst = std::isnan(diff) ? INFINITY : diff;
          wc = co;
          wy = y;
          wx = x;
        }
      }
    }
  }
  EXPECT_LE(worst, tolerance) << what << "\n  worst at channel " << wc << " y " << wy << " x " << wx
                              << ": got " << dst.at(c.dstFirst, wc, wy, wx) << ", peak output "
                              << peak;
  // Blocks of the destination tensor outside the slice are untouched.
  for (int b = 0; b < dst.blocks; ++b) {
    if (b >= c.dstFirst && b < c.dstFirst + outBlocks) continue;
    const float* p = dst.data.data() + b * dst.blockStride();
    const bool untouched =
        std::all_of(p, p + dst.blockStride(), [&](float v) { return v == sentinel; });
    EXPECT_TRUE(untouched) << what << ": block " << b << " outside the destination written";
  }
}

std::string convCaseName(const ::testing::TestParamInfo<std::tuple<Isa, int, ConvCase>>& info) {
  return std::string(std::get<2>(info.param).name) + "_" + isaName(std::get<0>(info.param)) +
         "_tile" + std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Shapes, Winograd3x3Test,
                         ::testing::Combine(::testing::Values(Isa::kAvx2, Isa::kAvx512),
                                            ::testing::Values(4, 6),
                                            ::testing::ValuesIn(kConvCases)),
                         convCaseName);

// Bfloat16 bits: the upper half of a float, rounded to nearest even.
Bf16 toBf16(float x) {
  std::uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return static_cast<Bf16>((bits + 0x7fffu + ((bits >> 16) & 1u)) >> 16);
}
float fromBf16(Bf16 h) {
  const std::uint32_t bits = static_cast<std::uint32_t>(h) << 16;
  float x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}
std::vector<Bf16> toBf16(const std::vector<float>& v) {
  std::vector<Bf16> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = toBf16(v[i]);
  return out;
}
std::vector<float> roundedToBf16(std::vector<float> v) {
  for (float& x : v) x = fromBf16(toBf16(x));
  return v;
}

// The bfloat16 kernels on the cases of the float ones that they run (the fused mode), against
// the reference computed from the same bfloat16 input and residual with the float weights.
// Rounding the transformed tiles and weights to bfloat16 (8 significant bits) costs about 2^-9
// of each product, and the products are large against the result: the input transform scales a
// tile by up to 100, the output transform sums 36 of them with factors up to 64. Measured on
// these cases: at most 6.3 % of the largest output (one value in thousands), 0.03 to 0.27 % on
// average. The bounds are 10 % and 0.5 %: a misplaced pair of channels or a lost term moves the
// average by tens of per cent.
class Winograd3x3Bf16Test : public ::testing::TestWithParam<ConvCase> {};

TEST_P(Winograd3x3Bf16Test, MatchesReferenceWithinBfloat16Rounding) {
  const ConvCase& c = GetParam();
  if (!isaSupported(Isa::kAvx512Bf16)) GTEST_SKIP() << "AVX-512 BF16 not available";
  const std::string what = describe(c, Isa::kAvx512Bf16);
  const int block = blockOf(Isa::kAvx512Bf16);
  const int inBlocks = (c.cin + block - 1) / block;
  const int outBlocks = (c.cout + block - 1) / block;
  std::mt19937 rng(1234);
  const std::size_t plane = static_cast<std::size_t>(c.h) * c.w;
  const auto input = roundedToBf16(randomValues(plane * c.cin, 1.0f, &rng));
  const auto weights = randomValues(static_cast<std::size_t>(c.cout) * c.cin * 9,
                                    1.0f / std::sqrt(9.0f * static_cast<float>(c.cin)), &rng);
  const auto bias = randomValues(c.cout, 0.5f, &rng);
  std::vector<float> res;
  if (c.residual != kNo) res = roundedToBf16(randomValues(plane * c.cout, 1.0f, &rng));
  const auto expected = referenceConv(input, c.cin, c.cout, c.h, c.w, c.dilation, weights, bias,
                                      c.relu, c.residual, res);

  const float sentinel = 7.5f;
  Blocked srcFloats(block, c.srcFirst + inBlocks + c.srcExtra, c.h, c.w, sentinel);
  srcFloats.put(c.srcFirst, c.cin, input);
  Blocked dstFloats(block, c.dstFirst + outBlocks + c.dstExtra, c.h, c.w, sentinel);
  Blocked residFloats(block, outBlocks, c.h, c.w, 0.0f);
  if (c.residual != kNo) {
    if (c.inPlace) {
      dstFloats.put(c.dstFirst, c.cout, res);
    } else {
      residFloats.put(0, c.cout, res);
    }
  }
  std::vector<Bf16> src = toBf16(srcFloats.data), dst = toBf16(dstFloats.data),
                    resid = toBf16(residFloats.data);
  const std::ptrdiff_t srcStride = srcFloats.blockStride(), dstStride = dstFloats.blockStride();
  const Bf16* residual = nullptr;
  if (c.residual != kNo) {
    residual = c.inPlace ? dst.data() + c.dstFirst * dstStride : resid.data();
  }

  Conv3x3Desc desc;
  desc.isa = Isa::kAvx512Bf16;
  desc.inChannels = c.cin;
  desc.outChannels = c.cout;
  desc.height = c.h;
  desc.width = c.w;
  desc.dilation = c.dilation;
  desc.weights = weights.data();
  desc.bias = bias.data();
  desc.relu = c.relu;
  desc.residual = c.residual;
  desc.multiply = kFused;
  desc.srcBlockStride = srcStride;
  desc.dstBlockStride = dstStride;
  desc.residualBlockStride = c.inPlace ? dstStride : residFloats.blockStride();
  desc.tileGroup = c.tileGroup;
  std::string error;
  // The transformed weights made apart, as a network shares them between layers.
  desc.transformed = Winograd3x3::transformWeights(desc, &error);
  ASSERT_TRUE(desc.transformed) << what << ": " << error;
  auto layer = Winograd3x3::create(desc, &error);
  ASSERT_TRUE(layer) << what << ": " << error;
  AlignedScratch scratch(layer->scratchBytes());
  layer->run(src.data() + c.srcFirst * srcStride, dst.data() + c.dstFirst * dstStride, residual,
             scratch.p);

  float peak = 0.0f;
  for (float v : expected) peak = std::max(peak, std::abs(v));
  double worst = 0.0, sum = 0.0;
  for (int co = 0; co < outBlocks * block; ++co) {
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) {
        const float want =
            co < c.cout ? expected[(static_cast<std::size_t>(co) * c.h + y) * c.w + x] : 0.0f;
        const std::size_t at =
            static_cast<std::size_t>(&dstFloats.at(c.dstFirst, co, y, x) - dstFloats.data.data());
        const double diff = std::abs(static_cast<double>(fromBf16(dst[at])) - want);
        worst = std::isnan(diff) ? INFINITY : std::max(worst, diff);
        sum += diff;
      }
    }
  }
  const double scale = std::max(peak, 1.0f);
  const double mean = sum / (static_cast<double>(outBlocks) * block * static_cast<double>(plane));
  EXPECT_LE(worst, 0.1 * scale) << what << ", peak output " << peak;
  EXPECT_LE(mean, 5e-3 * scale) << what << ", peak output " << peak;
  for (int b = 0; b < dstFloats.blocks; ++b) {
    if (b >= c.dstFirst && b < c.dstFirst + outBlocks) continue;
    const Bf16* p = dst.data() + b * dstStride;
    const bool untouched =
        std::all_of(p, p + dstStride, [&](Bf16 v) { return v == toBf16(sentinel); });
    EXPECT_TRUE(untouched) << what << ": block " << b << " outside the destination written";
  }
}

std::string bf16CaseName(const ::testing::TestParamInfo<ConvCase>& param) {
  return param.param.name;
}

std::vector<ConvCase> fusedCases() {
  std::vector<ConvCase> cases;
  for (const ConvCase& c : kConvCases)
    if (c.multiply != kBatched) cases.push_back(c);
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Shapes, Winograd3x3Bf16Test, ::testing::ValuesIn(fusedCases()),
                         bf16CaseName);

// Each output of a bfloat16 layer is computed alike whichever group of tiles and thread it falls
// in: the same bits for every tile group and thread count (tiles inside and on the border, several
// channel blocks in and out, a dilated grid, a residual).
TEST(Winograd3x3Bf16, TheSameBitsForEveryTileGroupAndThreadCount) {
  if (!isaSupported(Isa::kAvx512Bf16)) GTEST_SKIP() << "AVX-512 BF16 not available";
  struct Shape {
    const char* name;
    int cin, cout, h, w, dilation;
    Residual residual;
  };
  const Shape shapes[] = {
      {"blocks", 40, 36, 23, 37, 1, Residual::kNone},
      {"dilated_residual", 32, 20, 26, 21, 2, Residual::kAfterRelu},
  };
  struct Run {
    int tileGroup, threads;
  };
  const Run runs[] = {{0, 1}, {12, 1}, {24, 3}, {48, 2}, {0, 4}};
  const int block = blockOf(Isa::kAvx512Bf16);
  for (const Shape& s : shapes) {
    std::mt19937 rng(99);
    const std::size_t plane = static_cast<std::size_t>(s.h) * s.w;
    const int inBlocks = (s.cin + block - 1) / block;
    const int outBlocks = (s.cout + block - 1) / block;
    Blocked in(block, inBlocks, s.h, s.w, 0.0f);
    in.put(0, s.cin, randomValues(plane * s.cin, 1.0f, &rng));
    Blocked res(block, outBlocks, s.h, s.w, 0.0f);
    res.put(0, s.cout, randomValues(plane * s.cout, 1.0f, &rng));
    const auto weights = randomValues(static_cast<std::size_t>(s.cout) * s.cin * 9, 0.1f, &rng);
    const auto bias = randomValues(s.cout, 0.5f, &rng);
    const std::vector<Bf16> src = toBf16(in.data), resid = toBf16(res.data);
    std::vector<Bf16> first;
    for (const Run& r : runs) {
      Conv3x3Desc desc;
      desc.isa = Isa::kAvx512Bf16;
      desc.inChannels = s.cin;
      desc.outChannels = s.cout;
      desc.height = s.h;
      desc.width = s.w;
      desc.dilation = s.dilation;
      desc.weights = weights.data();
      desc.bias = bias.data();
      desc.relu = true;
      desc.residual = s.residual;
      desc.multiply = kFused;
      desc.tileGroup = r.tileGroup;
      desc.threads = r.threads;
      std::string error;
      auto layer = Winograd3x3::create(desc, &error);
      ASSERT_TRUE(layer) << s.name << ": " << error;
      AlignedScratch scratch(layer->scratchBytes());
      std::vector<Bf16> out(static_cast<std::size_t>(outBlocks) * block * plane, 0);
      layer->run(src.data(), out.data(), s.residual == Residual::kNone ? nullptr : resid.data(),
                 scratch.p);
      if (first.empty()) {
        first = out;
        continue;
      }
      EXPECT_TRUE(out == first) << s.name << ": group " << r.tileGroup << ", " << r.threads
                                << " threads differ from the first run";
    }
  }
}

// The AVX2 kernels' two input transforms (tile after tile, and the fused groups' sweeps over one
// channel block after the other) write the same bits, for either tiling, inside the map, on its
// border and on dilated grids, for a call that starts and ends inside a grid row.
TEST(WinogradKernels, BothInputTransformOrdersWriteTheSameBits) {
  if (!isaSupported(Isa::kAvx2)) GTEST_SKIP() << "AVX2 not available";
  struct Shape {
    int cin, h, w, dilation;
  };
  for (int tile : {4, 6}) {
    const detail::Kernels& k = detail::avx2Kernels(tile);
    for (const Shape& s : {Shape{24, 13, 18, 1}, Shape{8, 17, 11, 2}, Shape{16, 9, 20, 4}}) {
      detail::Geometry g{};
      g.tile = tile;
      g.patch = tile + 2;
      g.elems = g.patch * g.patch;
      g.cin = g.cout = s.cin;
      g.cinP = g.coutP = (s.cin + 7) / 8 * 8;
      g.height = s.h;
      g.width = s.w;
      g.dilation = s.dilation;
      g.block = 8;
      g.grids = s.dilation * s.dilation;
      for (int i = 0; i < g.grids; ++i) {
        detail::Grid& gr = g.grid[i];
        gr.py = i / s.dilation;
        gr.px = i % s.dilation;
        gr.rows = (s.h - gr.py + s.dilation - 1) / s.dilation;
        gr.cols = (s.w - gr.px + s.dilation - 1) / s.dilation;
        gr.tilesX = (gr.cols + tile - 1) / tile;
        gr.count = gr.tilesX * ((gr.rows + tile - 1) / tile);
        gr.firstTile = g.tiles;
        g.tiles += gr.count;
      }
      g.srcBlockStride = static_cast<std::ptrdiff_t>(s.h) * s.w * 8;
      std::mt19937 rng(5);
      const auto src =
          randomValues(static_cast<std::size_t>(g.srcBlockStride) * (g.cinP / 8), 1.0f, &rng);
      const int begin = 1;
      const int end = g.tiles - 1;
      ASSERT_LT(begin, end);
      const std::ptrdiff_t strideE = static_cast<std::ptrdiff_t>(end - begin) * g.cinP;
      std::vector<float> byTiles(static_cast<std::size_t>(strideE) * g.elems, 0.0f);
      std::vector<float> bySweeps(byTiles.size(), 1.0f);
      k.transformInput(g, src.data(), begin, end, byTiles.data(), strideE);
      k.transformGroupInput(g, src.data(), begin, end, bySweeps.data(), strideE);
      EXPECT_EQ(0, std::memcmp(byTiles.data(), bySweeps.data(), sizeof(float) * byTiles.size()))
          << "tile " << tile << ", " << s.cin << " channels, " << s.h << "x" << s.w << ", dilation "
          << s.dilation;
    }
  }
}

// Half-precision bits (rounded to nearest even) of x, which must be zero or within the normal
// float16 range, and the float they stand for.
std::uint16_t halfBitsOf(float x) {
  std::uint32_t f;
  std::memcpy(&f, &x, sizeof f);
  const std::uint32_t sign = (f >> 16) & 0x8000u;
  const std::uint32_t magnitude = f & 0x7fffffffu;
  if (magnitude == 0) return static_cast<std::uint16_t>(sign);
  // Rebias the exponent from 127 to 15 and round the mantissa's 13 lowest bits away.
  const std::uint32_t rebiased = magnitude - (112u << 23);
  const std::uint32_t rounded = rebiased + 0xfffu + ((rebiased >> 13) & 1u);
  return static_cast<std::uint16_t>(sign | (rounded >> 13));
}
float floatOfHalf(std::uint16_t h) {
  if ((h & 0x7fffu) == 0) return (h & 0x8000u) ? -0.0f : 0.0f;
  const std::uint32_t bits = (static_cast<std::uint32_t>(h & 0x8000u) << 16) |
                             ((static_cast<std::uint32_t>(h & 0x7fffu) << 13) + (112u << 23));
  float x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

// A layer of this shape, with a ReLU, computed in one mode and tiling.
struct LayerShape {
  int cin, cout, h, w, dilation;
  Multiply multiply;
  int tile = 4;
};

Conv3x3Desc layerOf(Isa isa, const LayerShape& s, const float* weights, const float* bias) {
  Conv3x3Desc desc;
  desc.isa = isa;
  desc.inChannels = s.cin;
  desc.outChannels = s.cout;
  desc.height = s.h;
  desc.width = s.w;
  desc.dilation = s.dilation;
  desc.tile = s.tile;
  desc.weights = weights;
  desc.bias = bias;
  desc.relu = true;
  desc.multiply = s.multiply;
  return desc;
}

// Every one of `outputs` has the first one's bits.
void expectTheSameBits(const std::vector<std::vector<float>>& outputs, Isa isa,
                       const LayerShape& s) {
  for (std::size_t way = 1; way < outputs.size(); ++way) {
    EXPECT_EQ(
        0, std::memcmp(outputs[0].data(), outputs[way].data(), sizeof(float) * outputs[0].size()))
        << "way " << way << " on " << (isa == Isa::kAvx2 ? "avx2" : "avx512") << ": " << s.cin
        << "-" << s.cout << " " << s.h << "x" << s.w << " dilation " << s.dilation << " tile "
        << s.tile;
  }
}

// A layer given its weights as float16 bits (at an odd address, as they may lie in a model's
// bytes) writes the same bits as one given the floats they stand for, in either mode, whether the
// transformed weights are made at each run or kept; the batched mode's pieces of output channels
// (blocks of 64, rows of the transform) included.
// Ways 1 and 3 read halves, 2 and 3 keep the transformed weights.
TEST(Winograd3x3Halves, SameBitsAsTheirFloats) {
  const LayerShape shapes[] = {
      {13, 13, 11, 9, 1, kFused},      {24, 40, 13, 9, 2, kFused},
      {13, 40, 13, 9, 1, kBatched},    {40, 136, 9, 7, 1, kBatched},
      {16, 128, 12, 10, 4, kBatched},  {3, 5, 3, 2, 1, kBatched},
      {288, 256, 5, 6, 1, kBatched},   {24, 40, 15, 13, 2, kFused, 6},
      {40, 136, 9, 7, 1, kBatched, 6}, {288, 256, 7, 8, 1, kBatched, 6},
  };
  for (Isa isa : {Isa::kAvx2, Isa::kAvx512}) {
    if (!isaSupported(isa)) continue;
    const int block = blockOf(isa);
    for (const LayerShape& s : shapes) {
      std::mt19937 rng(99);
      const auto input = randomValues(static_cast<std::size_t>(s.h) * s.w * s.cin, 1.0f, &rng);
      auto weights = randomValues(static_cast<std::size_t>(s.cout) * s.cin * 9, 0.3f, &rng);
      const auto bias = randomValues(s.cout, 0.5f, &rng);
      std::vector<unsigned char> bytes(1 + 2 * weights.size());
      for (std::size_t i = 0; i < weights.size(); ++i) {
        if (std::fabs(weights[i]) < 1e-4f) weights[i] = 0.0f;  // no subnormal halves here
        const std::uint16_t h = halfBitsOf(weights[i]);
        weights[i] = floatOfHalf(h);
        bytes[1 + 2 * i] = static_cast<unsigned char>(h & 0xff);
        bytes[2 + 2 * i] = static_cast<unsigned char>(h >> 8);
      }
      Blocked src(block, (s.cin + block - 1) / block, s.h, s.w, 0.0f);
      src.put(0, s.cin, input);
      std::vector<std::vector<float>> outputs;
      for (int way = 0; way < 4; ++way) {
        Conv3x3Desc desc = layerOf(isa, s, way % 2 == 0 ? weights.data() : nullptr, bias.data());
        desc.halfWeights = way % 2 == 1 ? bytes.data() + 1 : nullptr;
        desc.keepTransformedWeights = way >= 2;
        std::string error;
        auto layer = Winograd3x3::create(desc, &error);
        ASSERT_TRUE(layer) << error;
        Blocked dst(block, (s.cout + block - 1) / block, s.h, s.w, 7.5f);
        AlignedScratch scratch(layer->scratchBytes());
        layer->run(src.view(0), dst.view(0), nullptr, scratch.p);
        outputs.push_back(dst.data);
      }
      expectTheSameBits(outputs, isa, s);
    }
  }
}

// The output stored past the caches has the same bits as stored through them, in either mode,
// with a residual in place, into a slice of a larger tensor; a destination one float off the
// vectors' alignment is stored through the caches, the same again.
TEST(Winograd3x3Streamed, SameBitsAsStored) {
  struct Shape {
    LayerShape layer;
    int dstFirst;  // the destination is a slice from this block of a larger tensor
  };
  const Shape shapes[] = {
      {{16, 24, 13, 11, 1, kFused}, 0},
      {{13, 40, 9, 7, 2, kBatched}, 1},
      {{24, 16, 10, 9, 1, kFused}, 2},
      {{16, 24, 13, 11, 1, kFused, 6}, 1},
  };
  for (Isa isa : {Isa::kAvx2, Isa::kAvx512}) {
    if (!isaSupported(isa)) continue;
    const int block = blockOf(isa);
    for (const Shape& shapeCase : shapes) {
      const LayerShape& s = shapeCase.layer;
      const int dstFirst = shapeCase.dstFirst;
      std::mt19937 rng(7);
      const auto input = randomValues(static_cast<std::size_t>(s.h) * s.w * s.cin, 1.0f, &rng);
      const auto weights = randomValues(static_cast<std::size_t>(s.cout) * s.cin * 9, 0.3f, &rng);
      const auto bias = randomValues(s.cout, 0.5f, &rng);
      const auto res = randomValues(static_cast<std::size_t>(s.h) * s.w * s.cout, 1.0f, &rng);
      Blocked src(block, (s.cin + block - 1) / block, s.h, s.w, 0.0f);
      src.put(0, s.cin, input);
      const int outBlocks = (s.cout + block - 1) / block;
      // The destination tensor before the run: the residual in the slice, zeros around it.
      Blocked start(block, dstFirst + outBlocks + 1, s.h, s.w, 0.0f);
      start.put(dstFirst, s.cout, res);
      std::vector<std::vector<float>> outputs;
      for (int offset : {0, 1}) {  // the destination aligned, then one float off
        for (int streamed : {0, 1}) {
          // 64-byte aligned memory holding the destination tensor `offset` floats in.
          const std::size_t bytes = (sizeof(float) * (start.data.size() + 16) + 63) / 64 * 64;
          AlignedScratch memory(bytes);
          float* dst = static_cast<float*>(memory.p) + offset;
          std::copy(start.data.begin(), start.data.end(), dst);
          Conv3x3Desc desc = layerOf(isa, s, weights.data(), bias.data());
          desc.residual = kAfter;
          desc.dstBlockStride = start.blockStride();
          desc.residualBlockStride = start.blockStride();
          desc.streamOutput = streamed;
          std::string error;
          auto layer = Winograd3x3::create(desc, &error);
          ASSERT_TRUE(layer) << error;
          AlignedScratch scratch(layer->scratchBytes());
          float* view = dst + dstFirst * start.blockStride();
          layer->run(src.view(0), view, view, scratch.p);
          outputs.emplace_back(dst, dst + start.data.size());
        }
      }
      expectTheSameBits(outputs, isa, s);
    }
  }
}

// The float and bfloat16 layers agree on the transformed weights they would keep: the same
// weights for every size and dilation, shared rather than made again.
TEST(Winograd3x3Create, TransformedWeightsServeEverySize) {
  if (!isaSupported(Isa::kAvx512Bf16)) GTEST_SKIP() << "AVX-512 BF16 not available";
  std::mt19937 rng(5);
  const auto weights = randomValues(16 * 32 * 9, 0.2f, &rng);
  Conv3x3Desc desc;
  desc.isa = Isa::kAvx512Bf16;
  desc.inChannels = 32;
  desc.outChannels = 16;
  desc.weights = weights.data();
  desc.multiply = kFused;
  std::string error;
  for (const auto& [h, w, d] : {std::tuple{8, 8, 1}, std::tuple{33, 17, 2}, std::tuple{5, 40, 8}}) {
    desc.height = h;
    desc.width = w;
    desc.dilation = d;
    const auto made = Winograd3x3::transformWeights(desc, &error);
    ASSERT_TRUE(made) << error;
    if (!desc.transformed) {
      desc.transformed = made;
      continue;
    }
    const auto* a = static_cast<const Bf16*>(made.get());
    const auto* b = static_cast<const Bf16*>(desc.transformed.get());
    EXPECT_TRUE(std::equal(a, a + 36 * 32 * 16, b)) << h << "x" << w << " dilation " << d;
    EXPECT_NE(Winograd3x3::create(desc, &error), nullptr) << error;
  }
}

TEST(Winograd3x3Create, RejectsBadDescriptions) {
  const std::vector<float> weights(9 * 4, 0.5f);
  Conv3x3Desc good;
  good.inChannels = 2;
  good.outChannels = 2;
  good.height = 4;
  good.width = 4;
  good.weights = weights.data();
  struct Bad {
    const char* what;
    Conv3x3Desc desc;
  };
  std::vector<Bad> bad;
  bad.push_back({"no channels", good});
  bad.back().desc.inChannels = 0;
  bad.push_back({"no weights", good});
  bad.back().desc.weights = nullptr;
  bad.push_back({"half-precision weights for a bfloat16 layer", good});
  bad.back().desc.isa = Isa::kAvx512Bf16;
  bad.back().desc.weights = nullptr;
  bad.back().desc.halfWeights = weights.data();
  bad.push_back({"tile 5", good});
  bad.back().desc.tile = 5;
  bad.push_back({"tile 6 for a bfloat16 layer", good});
  bad.back().desc.isa = Isa::kAvx512Bf16;
  bad.back().desc.tile = 6;
  bad.push_back({"dilation 0", good});
  bad.back().desc.dilation = 0;
  bad.push_back({"dilation 9", good});
  bad.back().desc.dilation = 9;
  bad.push_back({"empty image", good});
  bad.back().desc.width = 0;
  bad.push_back({"overlapping blocks", good});
  bad.back().desc.dstBlockStride = 4 * 4 * 8 - 1;
  for (const Bad& b : bad) {
    std::string error;
    EXPECT_EQ(Winograd3x3::create(b.desc, &error), nullptr) << b.what;
    EXPECT_FALSE(error.empty()) << b.what;
  }
  if (isaSupported(Isa::kAvx2)) {
    std::string error;
    EXPECT_NE(Winograd3x3::create(good, &error), nullptr) << error;
  }
}

// There is no output channel count, as the head produces a single plane, and no residual or
// destination slice.
struct HeadCase {
  const char* name;
  int cin, h, w, dilation;
  bool relu;
  int srcFirst = 0;
};

// Widths such as 33, 37 and 19 are not multiples of 8 or 16, so rows end in a partial vector. The
// last row sets srcFirst to 1 and reads from the second block.
const HeadCase kHeadCases[] = {
    {"pixel", 1, 1, 1, 1, false},         {"three_channels", 3, 5, 7, 1, false},
    {"odd_channels", 13, 9, 33, 1, true}, {"matte", 64, 12, 40, 1, false},
    {"dilated", 16, 11, 37, 2, false},    {"slice", 13, 6, 19, 1, true, 1},
};

void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

class Head3x3Test : public ::testing::TestWithParam<std::tuple<Isa, HeadCase>> {};

TEST_P(Head3x3Test, MatchesReference) {
  const auto [isa, c] = GetParam();
  if (!isaSupported(isa)) GTEST_SKIP() << isaName(isa) << " not available";
  std::ostringstream s;
  s << c.name << " [" << isaName(isa) << "] cin=" << c.cin << " h=" << c.h << " w=" << c.w
    << " dilation=" << c.dilation << " relu=" << c.relu << " src=" << c.srcFirst;
  const std::string what = s.str();
  const int block = blockOf(isa);
  std::mt19937 rng(99);
  const std::size_t plane = static_cast<std::size_t>(c.h) * c.w;
  // The bfloat16 head reads bfloat16 activations and computes in single precision: exact
  // against the reference on the same, rounded, input.
  const bool bf16 = isa == Isa::kAvx512Bf16;
  auto input = randomValues(plane * c.cin, 1.0f, &rng);
  if (bf16) input = roundedToBf16(input);
  const auto weights = randomValues(static_cast<std::size_t>(c.cin) * 9, 0.3f, &rng);
  const float bias = -0.2f;
  const auto expected =
      referenceConv(input, c.cin, 1, c.h, c.w, c.dilation, weights, {bias}, c.relu, kNo, {});
  Blocked src(block, c.srcFirst + (c.cin + block - 1) / block + 1, c.h, c.w, 3.0f);
  src.put(c.srcFirst, c.cin, input);
  const std::vector<Bf16> srcBf16 = bf16 ? toBf16(src.data) : std::vector<Bf16>();
  Head3x3Desc desc;
  desc.isa = isa;
  desc.inChannels = c.cin;
  desc.height = c.h;
  desc.width = c.w;
  desc.dilation = c.dilation;
  desc.weights = weights.data();
  desc.bias = bias;
  desc.relu = c.relu;
  desc.srcBlockStride = src.blockStride();
  std::string error;
  auto headLayer = Head3x3::create(desc, &error);
  ASSERT_TRUE(headLayer) << what << ": " << error;
  std::vector<float> out(plane + 1, 5.0f);
  if (bf16) {
    headLayer->run(srcBf16.data() + c.srcFirst * src.blockStride(), out.data());
  } else {
    headLayer->run(src.view(c.srcFirst), out.data());
  }
  float peak = 0.0f;
  for (float v : expected) peak = std::max(peak, std::abs(v));
  for (std::size_t i = 0; i < plane; ++i) {
    ASSERT_NEAR(out[i], expected[i], 1e-5f * std::max(peak, 1.0f))
        << what << "\n  at y " << i / c.w << " x " << i % c.w << ", peak " << peak;
  }
  EXPECT_EQ(out[plane], 5.0f) << what << ": wrote past the output";
}

std::string headCaseName(const ::testing::TestParamInfo<std::tuple<Isa, HeadCase>>& info) {
  return std::string(std::get<1>(info.param).name) + "_" + isaName(std::get<0>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Shapes, Head3x3Test,
                         ::testing::Combine(::testing::Values(Isa::kAvx2, Isa::kAvx512,
                                                              Isa::kAvx512Bf16),
                                            ::testing::ValuesIn(kHeadCases)),
                         headCaseName);

}  // namespace

// Isa belongs to the enclosing namespace, not the unnamed one, so its printer has to be declared
// here for GoogleTest to find it by argument-dependent lookup.
void PrintTo(Isa isa, std::ostream* os) { *os << isaName(isa); }

}  // namespace platform::net::winograd
