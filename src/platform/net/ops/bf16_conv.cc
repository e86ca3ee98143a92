#include "platform/net/ops/bf16_conv.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/host/work_pool.h"
#include "platform/net/memory.h"
#include "platform/net/ops/blocked.h"
#include "platform/net/ops/layouts.h"
#include "platform/net/ops/onednn.h"
#include "platform/net/ops/weight_cache.h"

namespace platform::net::bf16_conv {
namespace {

using dnnl::memory;
using Args = std::unordered_map<int, memory>;
constexpr int kLanes = 16;

std::uint16_t toBf16(float x) {
  const auto bits = std::bit_cast<std::uint32_t>(x);
  return static_cast<std::uint16_t>((bits + 0x7fffu + ((bits >> 16) & 1u)) >> 16);
}

// OIHW float weights (O and I multiples of 16) as bfloat16 in oneDNN's OIhw8i16o2i, the layout
// its bfloat16 kernels read: blocks of 16 output by 16 input channels, each tap of a block as
// 8 pairs of input channels by 16 output channels. One block of output channels after the
// other, so that each block's weights are one run; converted in pieces on the pool.
std::shared_ptr<const void> blockedBf16(const Tensor& weights, int threads) {
  const auto& d = weights.dims;
  const int64_t outputs = d[0], inputs = d[1], taps = d[2] * d[3];
  const auto count = static_cast<std::size_t>(outputs * inputs * taps);
  void* p = allocateLarge(count * sizeof(std::uint16_t));
  if (!p) throw std::bad_alloc();
  std::shared_ptr<std::uint16_t> out(static_cast<std::uint16_t*>(p),
                                     [count](std::uint16_t* q) { freeLarge(q, count * 2); });
  const int64_t inBlocks = inputs / kLanes;
  host::forEachPiece(
      static_cast<std::size_t>(outputs / kLanes * inBlocks), threads, [&](std::size_t piece, int) {
        const int64_t ob = static_cast<int64_t>(piece) / inBlocks;
        const int64_t ib = static_cast<int64_t>(piece) % inBlocks;
        std::uint16_t* to = out.get() + (ob * inBlocks + ib) * taps * 256;
        std::vector<float> row(static_cast<std::size_t>(kLanes * taps));
        for (int64_t o = 0; o < kLanes; ++o) {
          // Output channel o's taps of the block's 16 input channels, as floats (widened here
          // from float16 weights read in place).
          const auto first =
              static_cast<std::size_t>(((ob * kLanes + o) * inputs + ib * kLanes) * taps);
          weights.readValues(first, row.size(), row.data());
          for (int64_t i = 0; i < kLanes; ++i) {
            for (int64_t tap = 0; tap < taps; ++tap) {
              to[tap * 256 + (i / 2) * 32 + o * 2 + i % 2] =
                  toBf16(row[static_cast<std::size_t>(i * taps + tap)]);
            }
          }
        }
      });
  return out;
}

// Output channels per piece: 64 where that leaves two pieces per thread, else 32 where that
// leaves one, else 16 (a primitive for fewer channels reads the whole input again for every 16
// it writes: measured 114 GF/s on one core for 1024 -> 16 channels at 42 x 64, 173 for 32, 197
// for 64).
int64_t groupOf(int64_t outputs, int threads) {
  if (outputs % 64 == 0 && outputs / 64 >= 2 * threads) return 64;
  if (outputs % 32 == 0 && outputs / 32 >= threads) return 32;
  return outputs >= 2 * kLanes ? kLanes : outputs;
}

class Conv final : public Operator {
 public:
  bool prepare(const Step& step, const Context& ctx, Layouts* io, std::string* why) override {
    if (ctx.precision != Precision::kBfloat16) return refuse(why, "not a bfloat16 plan");
    const auto& x = step.inputDims[0];
    const auto& y = step.outputDims;
    if (x.size() != 4 || x[0] != 1) return refuse(why, "not one image");
    if (step.group != 1) return refuse(why, "grouped");
    const memory::desc stored = blocked::laneDesc(y, kLanes, memory::data_type::bf16);
    if (y[1] % kLanes != 0 || io->output != stored) {
      return refuse(why, "the output is not stored in bfloat16 blocks");
    }
    // An input stored in single precision (the network's own) is converted to what the
    // primitive reads.
    const bool bf16Input = io->inputs[0].data_type() == memory::data_type::bf16;
    const memory::desc src =
        bf16Input ? io->inputs[0]
                  : memory::desc(toDims(x), memory::data_type::bf16, memory::format_tag::any);
    const Window& win = *step.window;
    const auto& wd = step.weights->dims;
    // One primitive for one group of output channels, run for every group (each a piece of its
    // own on the pool).
    const int64_t lanes = groupOf(y[1], ctx.threads);
    auto wdims = wd;
    wdims[0] = lanes;
    const memory::desc dst =
        blocked::laneDesc({1, lanes, y[2], y[3]}, kLanes, memory::data_type::bf16);
    try {
      dnnl::post_ops ops;
      if (step.relu) onednn::appendRelu(step, &ops);
      // A fused Add, after the ReLU: oneDNN's bfloat16 kernels take it as a binary addition
      // only (not as a sum into the output), so the result goes to memory of its own.
      if (step.sum) {
        if (io->inputs[1] != stored) return refuse(why, "the residual is not stored as the output");
        ops.append_binary(dnnl::algorithm::binary_add, dst);
      }
      dnnl::primitive_attr attr;
      attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
      attr.set_post_ops(ops);
      const memory::desc w(toDims(wdims), memory::data_type::bf16, memory::format_tag::any);
      const memory::dims strides{win.strides[0], win.strides[1]};
      const memory::dims dilates{win.dilations[0] - 1, win.dilations[1] - 1};
      const memory::dims padL{win.pads[0], win.pads[1]};
      const memory::dims padR{win.pads[2], win.pads[3]};
      const auto algorithm = dnnl::algorithm::convolution_direct;
      const auto kind = dnnl::prop_kind::forward_inference;
      auto d = step.bias
                   ? dnnl::convolution_forward::desc(kind, algorithm, src, w, plainDesc({lanes}),
                                                     dst, strides, dilates, padL, padR)
                   : dnnl::convolution_forward::desc(kind, algorithm, src, w, dst, strides, dilates,
                                                     padL, padR);
      const dnnl::convolution_forward::primitive_desc pd(d, attr, ctx.engine);
      const std::string impl = pd.impl_info_str();
      if (impl.rfind("ref", 0) == 0 || impl.find("bf16") == std::string::npos) {
        return refuse(why, "oneDNN has no bfloat16 kernel for it (" + impl + ")");
      }
      if (pd.dst_desc() != dst) return refuse(why, "oneDNN writes another layout");
      io->inputs[0] = pd.src_desc();
      io->outputApart = step.sum;
      residualArg_ =
          step.sum ? DNNL_ARG_ATTR_MULTIPLE_POST_OP(step.relu ? 1 : 0) | DNNL_ARG_SRC_1 : 0;
      blocks_ = static_cast<int>(y[1] / lanes);
      blockFloats_ = static_cast<std::size_t>(lanes * y[2] * y[3]);
      dst_ = dst;
      threads_ = std::max(1, ctx.threads);
      for (int t = 0; t < threads_; ++t) streams_.emplace_back(ctx.engine);
      scratchDesc_ = pd.scratchpad_desc();
      scratch_ = (scratchDesc_.get_size() + 63) / 64 * 64;
      WeightCache* cache = ctx.weights ? ctx.weights : &ownWeights_;
      const memory::desc plain = plainDesc(wdims);
      // In the layout converted here when it is the one oneDNN reads, else by oneDNN's reorder.
      const bool ours = lanes % kLanes == 0 && wd[1] % kLanes == 0 &&
                        pd.weights_desc() == memory::desc(toDims(wdims), memory::data_type::bf16,
                                                          memory::format_tag::OIhw8i16o2i);
      std::shared_ptr<const void> converted;
      if (ours) {
        converted = cache->prepared(step.weights, "bf16 OIhw8i16o2i",
                                    [&] { return blockedBf16(*step.weights, ctx.threads); });
      }
      const std::size_t perBlock = static_cast<std::size_t>(lanes * wd[1] * wd[2] * wd[3]);
      for (int k = 0; k < blocks_; ++k) {
        if (converted) {
          auto* at = const_cast<std::uint16_t*>(static_cast<const std::uint16_t*>(converted.get()));
          weights_.push_back(memory(pd.weights_desc(), ctx.engine, at + k * perBlock));
        } else {
          weights_.push_back(
              cache->get(step.weights, plain, pd.weights_desc(), ctx.engine, k * lanes));
        }
        if (step.bias) {
          // Read in place: oneDNN does not write its bias.
          bias_.push_back(memory(pd.bias_desc(), ctx.engine,
                                 const_cast<float*>(step.bias->floats.data()) + k * lanes));
        }
      }
      converted_ = converted;
      primitive_ = dnnl::convolution_forward(pd);
      describe_ = "onednn " + impl +
                  (blocks_ > 1 ? " in " + std::to_string(blocks_) + " blocks" : std::string());
    } catch (const dnnl::error& e) {
      return refuse(why, std::string("oneDNN: ") + e.what());
    }
    return true;
  }

  std::size_t scratchpadBytes() const override {
    return scratch_ * static_cast<std::size_t>(threads_);
  }

  void forward(const std::vector<memory>& in, const memory& out, void* scratchpad,
               dnnl::stream& stream) override {
    stream.wait();  // what came before is written
    auto* dst = static_cast<std::uint16_t*>(out.get_data_handle());
    auto* residual = residualArg_ ? static_cast<std::uint16_t*>(in[1].get_data_handle()) : nullptr;
    const dnnl::engine e = in[0].get_engine();
    host::forEachPiece(static_cast<std::size_t>(blocks_), threads_, [&](std::size_t k, int slot) {
      Args args{{DNNL_ARG_SRC, in[0]},
                {DNNL_ARG_WEIGHTS, weights_[k]},
                {DNNL_ARG_DST, memory(dst_, e, dst + k * blockFloats_)}};
      if (!bias_.empty()) args.emplace(DNNL_ARG_BIAS, bias_[k]);
      if (residual) args.emplace(residualArg_, memory(dst_, e, residual + k * blockFloats_));
      if (scratch_ > 0) {
        args.emplace(DNNL_ARG_SCRATCHPAD, memory(scratchDesc_, e,
                                                 static_cast<char*>(scratchpad) +
                                                     scratch_ * static_cast<std::size_t>(slot)));
      }
      dnnl::stream& s = streams_[static_cast<std::size_t>(slot)];
      primitive_.execute(s, args);
      s.wait();
    });
  }

  std::string describe() const override { return describe_; }

 private:
  static bool refuse(std::string* why, const std::string& reason) {
    *why = reason;
    return false;
  }

  WeightCache ownWeights_;                 // when the plan shares none
  std::shared_ptr<const void> converted_;  // the weights in bfloat16 blocks, when converted here
  dnnl::primitive primitive_;
  std::vector<memory> weights_, bias_;  // per group of output channels
  memory::desc dst_, scratchDesc_;
  int residualArg_ = 0;  // the fused Add's argument, or 0
  int blocks_ = 0;
  std::size_t blockFloats_ = 0;  // elements of one group's part of the output
  std::size_t scratch_ = 0;      // per thread
  int threads_ = 1;
  std::vector<dnnl::stream> streams_;  // one per thread of the pool
  std::string describe_;
};

}  // namespace

std::unique_ptr<Operator> makeConv() { return std::make_unique<Conv>(); }

}  // namespace platform::net::bf16_conv
