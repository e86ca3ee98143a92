// Per-layer timing of the Winograd kernels against oneDNN's convolutions, on the network's
// layer shapes. Run pinned, e.g.:  taskset -c 0,1 ./winograd-bench --threads 2
//
// Options: --threads N, --isa avx2|avx512|bf16 (caps oneDNN at that ISA; bf16: the bfloat16
//          layers alone), --reps N,
//          --layer SUBSTRING, --group N (tiles per group in the fused mode),
//          --mode fused|batched, --keep 0|1 (transformed weights kept), --residual (bf16: a
//          residual added after the ReLU), --no-dnnl, --half (the single-precision layers read
//          the weights as float16, as the network's do from the model), --tile 4|6 (the
//          single-precision layers' tiling: F(4×4, 3×3) by default, or F(6×6, 3×3)).

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "platform/host/cpus.h"
#include "platform/net/winograd/winograd.h"

namespace {
// Times 3×3 convolution kernels over a table of layer shapes and prints one row per shape. The
// options pick the shapes and kernel variants; benchLayer then fills a layer with seeded random
// data, times oneDNN's direct convolution as the reference, reorders the same input into channel
// blocks and times the Winograd variants on it. The bfloat16 case branches off to benchBf16, and
// benchHead does the same job for a single-output layer. Every measurement goes through timeIt,
// and compare gives the difference from oneDNN's output. This shared thread count has to be set
// before makeDnnlConv reads it.
int omp_threads = 1;
}

namespace wg = platform::net::winograd;
using dnnl::memory;

namespace {

// The maps are square with side size, and the output has the same side as the input. With size 32
// and dilation 4 the kernel spans 9 pixels, and the padding of 4 on each side gives 32 + 8 - 9 + 1
// = 32.
struct Layer {
  const char* name;
  int cin, cout, size, dilation;
};

// Shapes of the network's 3×3 convolutions (stride 1, padding = dilation).
const Layer kLayers[] = {
    {"64-64@1024", 64, 64, 1024, 1},    {"64-64@512", 64, 64, 512, 1},
    {"128-64@512", 128, 64, 512, 1},    {"128-128@256", 128, 128, 256, 1},
    {"128-256@128", 128, 256, 128, 1},  {"256-256@128", 256, 256, 128, 1},
    {"256-512@64", 256, 512, 64, 1},    {"512-512@64", 512, 512, 64, 1},
    {"512-512@32", 512, 512, 32, 1},    {"1024-512@32", 1024, 512, 32, 1},
    {"512-512@32/d2", 512, 512, 32, 2}, {"1024-512@32/d2", 1024, 512, 32, 2},
    {"512-512@32/d4", 512, 512, 32, 4}, {"512-512@16/d4", 512, 512, 16, 4},
    {"512-512@16/d8", 512, 512, 16, 8}, {"32-64@512", 32, 64, 512, 1},
    {"64-32@512", 64, 32, 512, 1},      {"64-16@512", 64, 16, 512, 1},
    {"256-64@256", 256, 64, 256, 1},    {"64-32@256", 64, 32, 256, 1},
    {"16-16@256", 16, 16, 256, 1},
};

struct Options {
  int threads = 2;
  wg::Isa isa = wg::Isa::kAvx2;
  int reps = 7;
  std::string layer;
  // Handed to the layer as tileGroup unchanged, 0 included.
  int group = 0;
  int mode = 0;           // 0 both, 1 fused, 2 batched
  int keep = -1;          // -1 both, 0 transform at each run, 1 kept
  bool residual = false;  // bf16: a residual added after the ReLU
  bool dnnl = true;
  bool half = false;  // single-precision layers read float16 weights
  int tile = 4;       // single-precision layers' output tile side
};

// Median and minimum of `reps` timed calls after one untimed call, in milliseconds.
struct Timing {
  double median = 0, best = 0;
};
// The first call warms caches and touches the output pages, so its time is dropped. With reps 0
// that call still happens and the timing is zero: benchLayer uses this under --no-dnnl to get a
// reference output without measuring it.
Timing timeIt(int reps, const std::function<void()>& f) {
  f();
  if (reps == 0) return {};
  std::vector<double> ms;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // The middle element of the sorted times: index 3 of 7 samples. An even count takes the upper of
  // the two middle ones, index 2 of 4, with no averaging.
  return {ms[ms.size() / 2], ms[0]};
}

struct Scratch {
  void* p = nullptr;
  // aligned_alloc wants a size that is a multiple of the alignment, so bytes is rounded up to 64
  // and one further 64 is added: 100 becomes 192, and 0 becomes 64, so the request is never empty.
  explicit Scratch(std::size_t bytes) : p(std::aligned_alloc(64, (bytes + 127) / 64 * 64)) {}
  ~Scratch() { std::free(p); }
};

memory::dims dims4(int n, int c, int h, int w) { return {n, c, h, w}; }

// A oneDNN convolution with its own preferred layouts; nullptr-like (empty) when not offered.
struct DnnlConv {
  // Set last in makeDnnlConv, once the primitive exists and its inputs are reordered, so a failure
  // at an earlier step leaves it false.
  bool ok = false;
  dnnl::convolution_forward conv;
  memory src, wei, bia, dst;
  std::string impl;
};

// Builds the primitive and puts the caller's data into the layouts it prefers, all outside the
// timed part. The bias is not copied: c.bia refers to the caller's buffer, which must outlive the
// returned object.
DnnlConv makeDnnlConv(const dnnl::engine& eng, dnnl::stream& s, dnnl::algorithm algo,
                      const Layer& l, memory userSrc, memory userWei, memory userBias) {
  DnnlConv c;
  // Our layers hold OpenMP to one thread when they are made; oneDNN's own get the bench's.
  omp_set_num_threads(omp_threads);
  using tag = memory::format_tag;
  using dt = memory::data_type;
  // The any tag leaves the layout to oneDNN, so the real one is known only from the primitive
  // descriptor, and the plain data must be reordered into it below. The bias is fixed as a plain
  // vector, so it can be used as it is.
  const memory::desc srcAny(dims4(1, l.cin, l.size, l.size), dt::f32, tag::any);
  const memory::desc weiAny({l.cout, l.cin, 3, 3}, dt::f32, tag::any);
  const memory::desc biaMd({l.cout}, dt::f32, tag::x);
  const memory::desc dstAny(dims4(1, l.cout, l.size, l.size), dt::f32, tag::any);
  // oneDNN counts dilation from 0, the number of skipped pixels, while Layer counts from 1:
  // dilation 1 becomes 0 and 4 becomes 3.
  const memory::dims dil = {l.dilation - 1, l.dilation - 1};
  const memory::dims pad = {l.dilation, l.dilation};
  try {
    dnnl::convolution_forward::desc d(dnnl::prop_kind::forward_inference, algo, srcAny, weiAny,
                                      biaMd, dstAny, {1, 1}, dil, pad, pad);
    // The ReLU runs inside the convolution, matching relu = true in our descriptors, so both sides
    // do the same work and their outputs can be compared.
    dnnl::post_ops po;
    po.append_eltwise(1.0f, dnnl::algorithm::eltwise_relu, 0.0f, 0.0f);
    dnnl::primitive_attr attr;
    attr.set_post_ops(po);
    dnnl::convolution_forward::primitive_desc pd(d, attr, eng);
    c.impl = pd.impl_info_str();
    c.conv = dnnl::convolution_forward(pd);
    c.src = memory(pd.src_desc(), eng);
    c.wei = memory(pd.weights_desc(), eng);
    c.bia = userBias;
    c.dst = memory(pd.dst_desc(), eng);
    dnnl::reorder(userSrc, c.src).execute(s, userSrc, c.src);
    dnnl::reorder(userWei, c.wei).execute(s, userWei, c.wei);
    s.wait();
    c.ok = true;
  } catch (const dnnl::error&) {
    // oneDNN throws when it has no implementation for this algorithm, shape and instruction set.
    // That is an expected outcome for Winograd, which benchLayer then prints as n/a.
    c.ok = false;
  }
  return c;
}

void runDnnl(DnnlConv& c, dnnl::stream& s) {
  c.conv.execute(s, {{DNNL_ARG_SRC, c.src},
                     {DNNL_ARG_WEIGHTS, c.wei},
                     {DNNL_ARG_BIAS, c.bia},
                     {DNNL_ARG_DST, c.dst}});
  // The wait is part of the timed call, so the time covers finished work and not just its
  // submission.
  s.wait();
}

// Largest |a - b| and largest |b| over two tensors in any layouts, compared as nchw.
void compare(const dnnl::engine& eng, dnnl::stream& s, memory a, memory b,
             const memory::desc& plain, double* maxDiff, double* maxRef) {
  // The two tensors may be blocked differently, so both are brought to the plain layout first.
  // Then index i names the same element in each, and padding channels of a blocked layout drop out
  // of the comparison.
  memory pa(plain, eng), pb(plain, eng);
  dnnl::reorder(a, pa).execute(s, a, pa);
  dnnl::reorder(b, pb).execute(s, b, pb);
  s.wait();
  const std::size_t n = plain.get_size() / sizeof(float);
  const float* x = static_cast<const float*>(pa.get_data_handle());
  const float* y = static_cast<const float*>(pb.get_data_handle());
  *maxDiff = 0;
  *maxRef = 0;
  for (std::size_t i = 0; i < n; ++i) {
    *maxDiff = std::max(*maxDiff, static_cast<double>(std::abs(x[i] - y[i])));
    *maxRef = std::max(*maxRef, static_cast<double>(std::abs(y[i])));
  }
}

// Single to half precision (rounded to nearest even) and back, by F16C.
__attribute__((target("f16c"))) std::uint16_t toHalf(float x) { return _cvtss_sh(x, 0); }
// Widening is exact, so a weight passed through toHalf and back has the same value in both
// formats.
__attribute__((target("f16c"))) float fromHalf(std::uint16_t h) { return _cvtsh_ss(h); }

double gflops(const Layer& l, double ms) {
  const double flop = 2.0 * l.cin * l.cout * 9.0 * l.size * l.size;
  return flop / (ms * 1e6);
}

// The bfloat16 layer (fused, its transformed weights kept) on the blocked input rounded to
// bfloat16; its outputs against the single-precision direct convolution are not compared here.
void benchBf16(const Options& o, const Layer& l, const float* blockedSrc,
               const std::vector<float>& weights, const std::vector<float>& bias) {
  // Channels are rounded up to whole blocks of 16, as in the blocked layout: 64 stays 64, and 20
  // would take 32.
  const std::size_t n = static_cast<std::size_t>(l.size) * l.size * ((l.cin + 15) / 16 * 16);
  const std::size_t nOut = static_cast<std::size_t>(l.size) * l.size * ((l.cout + 15) / 16 * 16);
  std::vector<wg::Bf16> in(n), out(nOut);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, blockedSrc + i, sizeof bits);
    // Rounds to nearest, ties to even, by keeping the upper 16 bits after a carry. The lowest kept
    // bit decides a tie: 0x3f808000 gives 0x3f80, while 0x3f818000 gets one more and gives 0x3f82.
    in[i] = static_cast<wg::Bf16>((bits + 0x7fffu + ((bits >> 16) & 1u)) >> 16);
  }
  wg::Conv3x3Desc d;
  d.isa = o.isa;
  d.inChannels = l.cin;
  d.outChannels = l.cout;
  d.height = l.size;
  d.width = l.size;
  d.dilation = l.dilation;
  d.weights = weights.data();
  d.bias = bias.data();
  d.relu = true;
  d.multiply = wg::Multiply::kFused;
  d.threads = o.threads;
  d.tileGroup = o.group;
  if (o.residual) d.residual = wg::Residual::kAfterRelu;
  std::string error;
  auto layer = wg::Winograd3x3::create(d, &error);
  if (!layer) {
    // The newline ends the row that benchLayer began, since benchLayer returns right after this
    // function.
    std::printf(" | %s\n", error.c_str());
    return;
  }
  Scratch scratch(layer->scratchBytes());
  // The residual: another map of the output's shape (the input's values, cycled).
  std::vector<wg::Bf16> residual(o.residual ? nOut : 0);
  // The output map can be larger than the input: for 128-256@128 it has twice the values, so the
  // input is read twice.
  for (std::size_t i = 0; i < residual.size(); ++i) residual[i] = in[i % n];
  const wg::Bf16* res = o.residual ? residual.data() : nullptr;
  Timing t = timeIt(o.reps, [&] { layer->run(in.data(), out.data(), res, scratch.p); });
  std::printf(" | bf16 fused %7.2f (best %7.2f, %5.0f GF/s)\n", t.median, t.best,
              gflops(l, t.median));
  std::fflush(stdout);
}

// Prints its row piece by piece as results come in. The order matters: the weights must be final
// before makeDnnlConv copies them, and the direct convolution must have run before its output
// serves as the reference.
void benchLayer(const Options& o, const dnnl::engine& eng, dnnl::stream& s, const Layer& l) {
  using tag = memory::format_tag;
  using dt = memory::data_type;
  // A fixed seed gives each run of the program the same data for a layer, so times and errors can
  // be compared between runs.
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const int h = l.size, w = l.size;
  const std::size_t plane = static_cast<std::size_t>(h) * w;
  // Activations after a ReLU; He-scaled weights.
  std::vector<float> input(plane * l.cin), weights(static_cast<std::size_t>(l.cout) * l.cin * 9),
      bias(l.cout);
  for (float& x : input) x = std::max(0.0f, normal(rng));
  // For 64 input channels this is sqrt(2 / 576), about 0.059, which keeps the outputs at a
  // moderate size whatever the channel count.
  const float scale = std::sqrt(2.0f / (9.0f * static_cast<float>(l.cin)));
  for (float& x : weights) x = scale * normal(rng);
  // With --half, the weights are what a model's float16 ones widen to, and the single-precision
  // layers read their halves.
  std::vector<std::uint16_t> halves;
  if (o.half) {
    for (float& x : weights) {
      // The float weight is replaced by its rounded value, so oneDNN computes with the same
      // weights as our layers and the printed error does not include the rounding to float16.
      halves.push_back(toHalf(x));
      x = fromHalf(halves.back());
    }
  }
  for (float& x : bias) x = 0.1f * normal(rng);
  // These memories wrap the vectors' storage without owning it, so the vectors must stay alive and
  // unresized while they are used.
  memory userSrc({dims4(1, l.cin, h, w), dt::f32, tag::nchw}, eng, input.data());
  memory userWei({{l.cout, l.cin, 3, 3}, dt::f32, tag::oihw}, eng, weights.data());
  memory userBias({{l.cout}, dt::f32, tag::x}, eng, bias.data());
  const memory::desc plainDst(dims4(1, l.cout, h, w), dt::f32, tag::nchw);

  std::printf("%-15s", l.name);
  DnnlConv direct =
      makeDnnlConv(eng, s, dnnl::algorithm::convolution_direct, l, userSrc, userWei, userBias);
  Timing tDirect = timeIt(o.dnnl ? o.reps : 0, [&] { runDnnl(direct, s); });
  std::printf(" direct %8.2f ms (%5.0f GF/s)", tDirect.median, gflops(l, tDirect.median));
  DnnlConv owino;
  if (o.dnnl) {
    owino =
        makeDnnlConv(eng, s, dnnl::algorithm::convolution_winograd, l, userSrc, userWei, userBias);
  }
  if (owino.ok) {
    Timing t = timeIt(o.reps, [&] { runDnnl(owino, s); });
    // Weights it keeps, relative to the 3×3 ones (4 would mean transformed weights kept).
    const double ratio = static_cast<double>(owino.wei.get_desc().get_size()) /
                         static_cast<double>(sizeof(float) * weights.size());
    std::printf(" | dnnl-wino %8.2f (weights %.1fx)", t.median, ratio);
  } else {
    std::printf(" | dnnl-wino      n/a");
  }

  const int block = wg::blockOf(o.isa);
  const tag blocked = block == 16 ? tag::nChw16c : tag::nChw8c;
  memory src({dims4(1, l.cin, h, w), dt::f32, blocked}, eng);
  memory dst({dims4(1, l.cout, h, w), dt::f32, blocked}, eng);
  // Our kernels take input already in channel blocks, so this conversion stays out of their times,
  // just as oneDNN's reorders stay out of its own.
  dnnl::reorder(userSrc, src).execute(s, userSrc, src);
  s.wait();
  if (o.isa == wg::Isa::kAvx512Bf16) {
    benchBf16(o, l, static_cast<const float*>(src.get_data_handle()), weights, bias);
    return;
  }
  std::vector<wg::Multiply> modes = {wg::Multiply::kFused, wg::Multiply::kBatched};
  if (o.mode == 1) modes = {wg::Multiply::kFused};
  if (o.mode == 2) modes = {wg::Multiply::kBatched};
  std::vector<bool> keeps = {false, true};
  if (o.keep == 0) keeps = {false};
  if (o.keep == 1) keeps = {true};
  // Starts above any real time, so the first measured median replaces it.
  double bestMs = 1e30;
  for (wg::Multiply mode : modes) {
    for (bool keep : keeps) {
      wg::Conv3x3Desc d;
      d.isa = o.isa;
      d.inChannels = l.cin;
      d.outChannels = l.cout;
      d.height = h;
      d.width = w;
      d.dilation = l.dilation;
      d.tile = o.tile;
      // Just one of the two weight pointers is set, and that tells the layer which format to read.
      d.weights = o.half ? nullptr : weights.data();
      d.halfWeights = o.half ? halves.data() : nullptr;
      d.bias = bias.data();
      d.relu = true;
      d.multiply = mode;
      d.threads = o.threads;
      d.keepTransformedWeights = keep;
      d.tileGroup = o.group;
      std::string error;
      auto layer = wg::Winograd3x3::create(d, &error);
      if (!layer) {
        std::printf(" | %s", error.c_str());
        // A refused combination prints its reason in the row, and the remaining ones are still
        // tried.
        continue;
      }
      Scratch scratch(layer->scratchBytes());
      const float* in = static_cast<const float*>(src.get_data_handle());
      float* out = static_cast<float*>(dst.get_data_handle());
      Timing t = timeIt(o.reps, [&] { layer->run(in, out, nullptr, scratch.p); });
      // Only variants that transform the weights at each run count towards the final ratio; the +U
      // times are shown but left out.
      if (!keep) bestMs = std::min(bestMs, t.median);
      std::printf(" | %s%s %7.2f", mode == wg::Multiply::kFused ? "fused" : "batch",
                  keep ? "+U" : "", t.median);
      if (mode == wg::Multiply::kFused && !keep) {
        double maxDiff = 0, maxRef = 0;
        // dst is shared by all variants and holds the output of the one just timed, so the check
        // must come before the next one overwrites it. The relative figure is the largest error
        // over the largest reference value.
        compare(eng, s, dst, direct.dst, plainDst, &maxDiff, &maxRef);
        std::printf(" (err %.1e, rel %.1e)", maxDiff, maxDiff / maxRef);
      }
    }
  }
  // Above 1 means faster than oneDNN's direct convolution: 20 ms against a best of 10 ms prints
  // 2.00x.
  std::printf(" | best/direct %.2fx\n", tDirect.median / bestMs);
  std::fflush(stdout);
}

// Works like benchLayer for a layer with one output channel, which has its own kernel class. It is
// not in kLayers, so it applies the --layer filter itself.
void benchHead(const Options& o, const dnnl::engine& eng, dnnl::stream& s) {
  using tag = memory::format_tag;
  using dt = memory::data_type;
  const Layer l = {"head 64-1@1024", 64, 1, 1024, 1};
  if (!o.layer.empty() && std::string(l.name).find(o.layer) == std::string::npos) return;
  std::mt19937 rng(3);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const std::size_t plane = static_cast<std::size_t>(l.size) * l.size;
  std::vector<float> input(plane * l.cin), weights(l.cin * 9), bias(1, 0.1f);
  for (float& x : input) x = std::max(0.0f, normal(rng));
  for (float& x : weights) x = 0.05f * normal(rng);
  memory userSrc({dims4(1, l.cin, l.size, l.size), dt::f32, tag::nchw}, eng, input.data());
  memory userWei({{1, l.cin, 3, 3}, dt::f32, tag::oihw}, eng, weights.data());
  memory userBias({{1}, dt::f32, tag::x}, eng, bias.data());
  DnnlConv direct =
      makeDnnlConv(eng, s, dnnl::algorithm::convolution_direct, l, userSrc, userWei, userBias);
  Timing tDirect = timeIt(o.reps, [&] { runDnnl(direct, s); });
  const int block = wg::blockOf(o.isa);
  memory src({dims4(1, l.cin, l.size, l.size), dt::f32, block == 16 ? tag::nChw16c : tag::nChw8c},
             eng);
  dnnl::reorder(userSrc, src).execute(s, userSrc, src);
  s.wait();
  wg::Head3x3Desc d;
  d.isa = o.isa;
  d.inChannels = l.cin;
  d.height = l.size;
  d.width = l.size;
  d.weights = weights.data();
  d.bias = bias[0];
  d.relu = true;  // the oneDNN primitive carries a ReLU post-op too
  d.threads = o.threads;
  std::string error;
  auto head = wg::Head3x3::create(d, &error);
  if (!head) {
    std::printf("%s: %s\n", l.name, error.c_str());
    return;
  }
  // Input is blocked but the single output channel is written as a plain plane, so no padding
  // channels are needed.
  memory out({dims4(1, 1, l.size, l.size), dt::f32, tag::nchw}, eng);
  const float* in = static_cast<const float*>(src.get_data_handle());
  float* o1 = static_cast<float*>(out.get_data_handle());
  Timing t = timeIt(o.reps, [&] { head->run(in, o1); });
  double maxDiff = 0, maxRef = 0;
  compare(eng, s, out, direct.dst, {dims4(1, 1, l.size, l.size), dt::f32, tag::nchw}, &maxDiff,
          &maxRef);
  std::printf("%-15s direct %8.2f ms (%5.1f GF/s) | head %7.2f (%5.1f GF/s, err %.1e) | %.2fx\n",
              l.name, tDirect.median, gflops(l, tDirect.median), t.median, gflops(l, t.median),
              maxDiff, tDirect.median / t.median);
}

}  // namespace

// Returns 2 for a bad command line and 1 when the CPU lacks the chosen instruction set.
int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    // An option that needs a value but comes last fails this test, matches no other branch and
    // ends in the usage message.
    if (a == "--threads" && next) {
      o.threads = std::atoi(argv[++i]);
    } else if (a == "--reps" && next) {
      // At least one timed run, which leaves 0 to benchLayer's own use for an untimed reference.
      o.reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--layer" && next) {
      o.layer = argv[++i];
    } else if (a == "--mode" && next) {
      const std::string v = argv[++i];
      // Any word other than the two names selects both modes.
      o.mode = v == "fused" ? 1 : v == "batched" ? 2 : 0;
    } else if (a == "--keep" && next) {
      o.keep = std::atoi(argv[++i]);
    } else if (a == "--half") {
      o.half = true;
    } else if (a == "--residual") {
      o.residual = true;
    } else if (a == "--no-dnnl") {
      o.dnnl = false;
    } else if (a == "--tile" && next) {
      o.tile = std::atoi(argv[++i]);
    } else if (a == "--group" && next) {
      o.group = std::atoi(argv[++i]);
    } else if (a == "--isa" && next) {
      const std::string v = argv[++i];
      if (v == "avx2") {
        o.isa = wg::Isa::kAvx2;
      } else if (v == "avx512") {
        o.isa = wg::Isa::kAvx512;
      } else if (v == "bf16") {
        o.isa = wg::Isa::kAvx512Bf16;
        // The direct convolution then runs once, untimed, and oneDNN's Winograd is not tried.
        o.dnnl = false;
      } else {
        std::fprintf(stderr, "unknown --isa %s\n", v.c_str());
        return 2;
      }
    } else {
      std::fprintf(
          stderr,
          "usage: %s [--threads N] [--isa avx2|avx512|bf16] [--reps N] [--layer S] "
          "[--group N] [--mode fused|batched] [--keep 0|1] [--residual] [--no-dnnl] [--half] "
          "[--tile 4|6]\n",
          argv[0]);
      return 2;
    }
  }
  if (o.threads < 1) o.threads = 1;
  // Checked before any kernel is made, as running one on a CPU without its instructions would end
  // in an illegal instruction.
  if (!wg::isaSupported(o.isa)) {
    std::fprintf(stderr, "this CPU lacks the instruction set asked for\n");
    return 1;
  }
  // Compare like with like: oneDNN limited to the same instruction set as our kernels.
  dnnl::set_max_cpu_isa(o.isa == wg::Isa::kAvx2 ? dnnl::cpu_isa::avx2 : dnnl::cpu_isa::avx512_core);
  omp_threads = o.threads;  // oneDNN's own convolutions, for comparison
  platform::host::setThreadBudget(o.threads);
  // Comes after the instruction set cap, which oneDNN accepts only until it has first settled on
  // an instruction set.
  dnnl::engine eng(dnnl::engine::kind::cpu, 0);
  dnnl::stream s(eng);
  std::printf("threads %d, isa %s, median of %d runs, ms; +U: transformed weights kept\n",
              o.threads,
              o.isa == wg::Isa::kAvx512Bf16 ? "avx512 bf16"
              : o.isa == wg::Isa::kAvx512   ? "avx512"
                                            : "avx2",
              o.reps);
  for (const Layer& l : kLayers) {
    // A plain substring match: "@32" picks all the shapes of side 32, the dilated ones included.
    if (!o.layer.empty() && std::string(l.name).find(o.layer) == std::string::npos) continue;
    benchLayer(o, eng, s, l);
  }
  benchHead(o, eng, s);
  return 0;
}
