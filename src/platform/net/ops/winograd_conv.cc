#include "platform/net/ops/winograd_conv.h"

#include <cmath>
#include <string>
#include <vector>

#include "platform/host/cpu_features.h"
#include "platform/net/ops/layouts.h"
#include "platform/net/ops/weight_cache.h"
#include "platform/net/winograd/winograd.h"

namespace platform::net::winograd_conv {
namespace {

namespace wg = platform::net::winograd;
using dnnl::memory;

memory::desc blockedDesc(const std::vector<int64_t>& dims, int block,
                         memory::data_type type = memory::data_type::f32) {
  return memory::desc(toDims(dims), type,
                      block == 16 ? memory::format_tag::aBcd16b : memory::format_tag::aBcd8b);
}

// Whether the bfloat16 Winograd kernels beat oneDNN's direct bfloat16 convolution on a layer.
// Their fused pass streams all the transformed weights (72 bytes a filter, kept) once for every
// group of tiles, which pays where there are many tiles for the filters: measured with net-bench
// on 2 threads (AMD Zen 4) at 672 × 1024, 256 -> 64 channels on 168 × 256 took 19 ms against
// 61, 512 -> 128 on 84 × 128 25 against 48, 256 -> 256 on 42 × 64 8 against 11, while
// 512 -> 128 there was even and 256 -> 512 there, and every layer on 21 × 32 and below, slower
// (up to 3 times). The rule: at least 2.5 tiles for every 1024 pairs of input and output
// channels, and at most 256 × 256 channels (4.7 MB of transformed weights per layer).
// Tiles of side `tile` on the d × d decimated grids of a height × width map.
int64_t tilesOf(int tile, int height, int width, int d) {
  int64_t tiles = 0;
  for (int py = 0; py < d; ++py) {
    for (int px = 0; px < d; ++px) {
      const int rows = (height - py + d - 1) / d, cols = (width - px + d - 1) / d;
      tiles += static_cast<int64_t>((rows + tile - 1) / tile) * ((cols + tile - 1) / tile);
    }
  }
  return tiles;
}

bool bf16Pays(int64_t inputs, int64_t outputs, int height, int width, int64_t dilation) {
  const int64_t tiles = tilesOf(4, height, width, static_cast<int>(dilation));
  const int64_t pairs = inputs * outputs;
  return pairs <= 256 * 256 && tiles * 1024 * 2 >= 5 * pairs;
}

// The tile side of a single-precision layer: 6, F(6×6, 3×3), where its 64 products a tile take
// at most nine tenths of F(4×4, 3×3)'s 36 a tile (the maps of 64 × 64 and more, at their
// dilation: 0.80 of them at 512², 0.84 at 128² and 64², where the last tiles stick out further),
// but for more than 256 × 512 channels, whose weights (transformed at every run, 64 elements a
// filter against 36) then cost more than the products save: measured with net-bench on 2
// threads (AMD Zen 5, AVX2), 1024 -> 256 channels on 64 × 64 took 31.1 ms against 27.1, where
// 256 -> 512 there took 11.8 against 12.8, and 128 -> 64 on 512² 48.7 against 53.3. Else 4. Its
// transforms cost about as much per output; its rounding errors are larger (both about 1e-5 of
// a layer's output scale, winograd.h).
int tileFor(const Context& ctx, int64_t inputs, int64_t outputs, int height, int width, int d) {
  if (ctx.winogradTile == 4 || ctx.winogradTile == 6) return ctx.winogradTile;
  if (inputs * outputs > 256 * 512) return 4;
  return tilesOf(6, height, width, d) * 64 * 10 <= tilesOf(4, height, width, d) * 36 * 9 ? 6 : 4;
}

class Conv final : public Operator {
 public:
  bool prepare(const Step& step, const Context& ctx, Layouts* io, std::string* why) override {
    if (ctx.convAlgorithm != ConvAlgorithm::kFast) return refuse(why, "not asked for");
    if (step.group != 1 || std::isfinite(step.clipMax)) return refuse(why, "grouped or bounded");
    // The kernels' instruction set follows the activations' channel block: 16 lanes on
    // AVX-512, 8 on AVX2; without AVX2 every layer stays with oneDNN. A plain input (the
    // graph's own) is converted to the block layout first.
    const memory::desc& stored = io->inputs[0];
    const auto& x = step.inputDims[0];
    const auto& y = step.outputDims;
    if (x.size() != 4 || x[0] != 1) return refuse(why, "not one image");
    bool found = false;
    wg::Isa isa = wg::Isa::kAvx2;
    if (ctx.precision == Precision::kBfloat16) {
      // A bfloat16 plan's activations are bfloat16 blocks of 16; the head writes the matte in
      // single precision.
      const memory::data_type bf16 = memory::data_type::bf16;
      isa = wg::Isa::kAvx512Bf16;
      found = stored == blockedDesc(x, 16, bf16) &&
              (y[1] == 1 ? io->output == plainDesc(y) : io->output == blockedDesc(y, 16, bf16)) &&
              wg::isaSupported(isa);
    } else {
      for (wg::Isa candidate : {wg::Isa::kAvx512, wg::Isa::kAvx2}) {
        const int b = wg::blockOf(candidate);
        const bool in = stored == blockedDesc(x, b) || (stored == plainDesc(x) && x[1] % b == 0);
        const bool out = y[1] == 1 ? io->output == plainDesc(y) : io->output == blockedDesc(y, b);
        if (in && out && wg::isaSupported(candidate)) {
          isa = candidate;
          found = true;
          break;
        }
      }
    }
    if (!found) return refuse(why, "no kernels for this CPU or layout");
    const int block = wg::blockOf(isa);
    const Window& win = *step.window;
    const auto& wd = step.weights->dims;
    const int64_t d = win.dilations[0];
    if (wd.size() != 4 || wd[2] != 3 || wd[3] != 3 || win.strides[0] != 1 || win.strides[1] != 1 ||
        win.dilations[1] != d || d < 1 || d > 8 || win.pads[0] != d || win.pads[1] != d ||
        win.pads[2] != d || win.pads[3] != d || wd[1] != x[1] || y[2] != x[2] || y[3] != x[3])
      return refuse(why, "not a padded 3x3 stride-1 convolution");
    // Where oneDNN stays faster (bench/winograd, 2 threads): the deepest dilated layers on
    // 16 × 16 maps and below, dilation 8 there on either instruction set and dilation 4 on
    // AVX-512. Everything else measured faster here: e.g. on AVX-512 64→64 at 1024² 332 ms
    // against oneDNN's Winograd 402 and direct 671, 512→512 at 64² 48 against 57 / 158,
    // dilation 2 1024→512 at 32² 53 against direct 90, the 64→1 head at 1024² 54 against 185.
    const int64_t pixels = y[2] * y[3];
    if (pixels <= 16 * 16 && (d == 8 || (d == 4 && isa == wg::Isa::kAvx512)))
      return refuse(why, "oneDNN is faster for this dilated layer");
    const int height = static_cast<int>(y[2]), width = static_cast<int>(y[3]);
    const float* bias = step.bias ? step.bias->values() : nullptr;
    std::string error;
    std::vector<float> widened;

    if (y[1] == 1) {
      // The matte head: a plain one-channel output, which the plan stores as nchw.
      if (step.sum) return refuse(why, "no sum in the head");
      wg::Head3x3Desc h;
      h.isa = isa;
      h.inChannels = static_cast<int>(x[1]);
      h.height = height;
      h.width = width;
      h.dilation = static_cast<int>(d);
      // Copied by the head: a bfloat16 plan's weights may stay float16 in the model's bytes.
      if (ctx.precision == Precision::kBfloat16) {
        widened.resize(static_cast<std::size_t>(step.weights->count()));
        step.weights->readValues(0, widened.size(), widened.data());
        h.weights = widened.data();
      } else {
        h.weights = step.weights->values();
      }
      h.bias = bias ? bias[0] : 0.0f;
      h.relu = step.relu;
      h.threads = ctx.threads;
      head_ = wg::Head3x3::create(h, &error);
      if (!head_) return refuse(why, error);
      if (isa != wg::Isa::kAvx512Bf16) io->inputs[0] = blockedDesc(x, block);
      bf16_ = isa == wg::Isa::kAvx512Bf16;
      describe_ = std::string("winograd head ") + isaName(isa);
      return true;
    }
    if (isa == wg::Isa::kAvx512Bf16 && !bf16Pays(x[1], y[1], height, width, d)) {
      return refuse(why, "oneDNN is faster for this bfloat16 layer");
    }

    wg::Conv3x3Desc c;
    c.isa = isa;
    c.inChannels = static_cast<int>(x[1]);
    c.outChannels = static_cast<int>(y[1]);
    c.height = height;
    c.width = width;
    c.dilation = static_cast<int>(d);
    if (isa != wg::Isa::kAvx512Bf16) c.tile = tileFor(ctx, x[1], y[1], height, width, c.dilation);
    // Single-precision layers read a model's float16 weights where they lie (widened as they
    // are transformed, at every run), so that the weights are held once, as the file has them.
    const Halves* halves = step.weights->halves.get();
    if (isa != wg::Isa::kAvx512Bf16) {
      if (halves && host::cpuFeatures().f16c) {
        c.halfWeights = halves->bits;
        readsModelBytes_ = true;
      } else {
        c.weights = step.weights->values();
      }
    }
    c.bias = bias;
    c.relu = step.relu;
    // The plan fuses Conv → Relu → Add (or Conv → Add): the residual comes after the ReLU and
    // is already in the output memory.
    c.residual = step.sum ? wg::Residual::kAfterRelu : wg::Residual::kNone;
    c.threads = ctx.threads;
    bf16_ = isa == wg::Isa::kAvx512Bf16;
    if (bf16_) {
      // Transformed once for every plan of the network (kept by the plan's weight cache, or by
      // this layer alone), from the weights widened for the while.
      c.multiply = wg::Multiply::kFused;
      const auto make = [&] {
        std::vector<float> w(static_cast<std::size_t>(step.weights->count()));
        step.weights->readValues(0, w.size(), w.data());
        wg::Conv3x3Desc layer = c;
        layer.weights = w.data();
        return wg::Winograd3x3::transformWeights(layer, &error);
      };
      c.transformed =
          ctx.weights ? ctx.weights->prepared(step.weights, "winograd bf16", make) : make();
      if (!c.transformed) return refuse(why, error);
    }
    conv_ = wg::Winograd3x3::create(c, &error);
    if (!conv_) return refuse(why, error);
    if (!bf16_) io->inputs[0] = blockedDesc(x, block);
    sum_ = step.sum;
    describe_ = std::string(c.tile == 6 ? "winograd f6x3 " : "winograd f4x3 ") + isaName(isa);
    return true;
  }

  std::size_t scratchpadBytes() const override { return conv_ ? conv_->scratchBytes() : 0; }

  void forward(const std::vector<memory>& in, const memory& out, void* scratchpad,
               dnnl::stream& stream) override {
    stream.wait();  // what came before is written
    if (bf16_) {
      const auto* src = static_cast<const wg::Bf16*>(in[0].get_data_handle());
      if (head_) {
        head_->run(src, static_cast<float*>(out.get_data_handle()));
      } else {
        auto* dst = static_cast<wg::Bf16*>(out.get_data_handle());
        conv_->run(src, dst, sum_ ? dst : nullptr, scratchpad);
      }
      return;
    }
    const auto* src = static_cast<const float*>(in[0].get_data_handle());
    auto* dst = static_cast<float*>(out.get_data_handle());
    if (head_) {
      head_->run(src, dst);
    } else {
      conv_->run(src, dst, sum_ ? dst : nullptr, scratchpad);
    }
  }

  std::string describe() const override { return describe_; }
  bool readsModelBytes() const override { return readsModelBytes_; }

 private:
  static const char* isaName(wg::Isa isa) {
    return isa == wg::Isa::kAvx512Bf16 ? "avx512 bf16"
           : isa == wg::Isa::kAvx512   ? "avx512"
                                       : "avx2";
  }
  static bool refuse(std::string* why, const std::string& reason) {
    *why = reason;
    return false;
  }

  std::unique_ptr<wg::Winograd3x3> conv_;
  std::unique_ptr<wg::Head3x3> head_;
  bool sum_ = false;
  bool bf16_ = false;  // bfloat16 activations
  bool readsModelBytes_ = false;
  std::string describe_;
};

}  // namespace

std::unique_ptr<Operator> makeConv() { return std::make_unique<Conv>(); }

}  // namespace platform::net::winograd_conv
