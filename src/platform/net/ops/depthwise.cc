#include "platform/net/ops/depthwise.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/host/work_pool.h"
#include "platform/net/ops/blocked.h"
#include "platform/net/ops/layouts.h"
#include "platform/net/ops/onednn.h"

namespace platform::net::depthwise {
namespace {

using dnnl::memory;

// Pieces per thread of the pool: enough for a busy core to cost only its share.
constexpr int64_t kPiecesPerThread = 4;

bool refuse(std::string* why, const char* reason) {
  *why = reason;
  return false;
}

// One primitive for `channels` consecutive channels, and the memory layouts it runs on.
struct Part {
  int64_t channels = 0;
  memory::desc src, dst, weights, scratch;
  dnnl::convolution_forward primitive;
  std::string impl;
};

class Conv final : public Operator {
 public:
  bool prepare(const Step& step, const Context& ctx, Layouts* io, std::string* why) override {
    const auto& x = step.inputDims[0];
    const auto& y = step.outputDims;
    const auto& wd = step.weights->dims;
    if (step.group <= 1) return refuse(why, "not grouped");
    if (x.size() != 4 || x[0] != 1) return refuse(why, "not one image");
    if (step.group != x[1] || y[1] != x[1] || wd[1] != 1)
      return refuse(why, "not depthwise: one output channel per input channel only");
    step_ = step;
    threads_ = std::max(1, ctx.threads);
    // The layout as stored where oneDNN has its depthwise kernel for it, else a channel-blocked
    // one that has (the plan converts: a small cost beside the general grouped convolution
    // oneDNN runs on plain nchw); with a fused sum the output's layout is fixed. In a bfloat16
    // plan the activations stay in bfloat16 where oneDNN's depthwise kernel takes them.
    const int stored = blocked::lanesOf(io->output, y);
    const memory::data_type storedType = io->output.data_type();
    std::vector<std::pair<int, memory::data_type>> candidates;
    if (stored > 0) candidates.emplace_back(stored, storedType);
    if (!step.sum) {
      if (storedType != memory::data_type::f32 && stored > 0)
        candidates.emplace_back(stored, memory::data_type::f32);
      for (int lanes : {16, 8})
        if (lanes != stored && x[1] % lanes == 0)
          candidates.emplace_back(lanes, memory::data_type::f32);
    }
    std::pair<int, memory::data_type> chosen{0, memory::data_type::f32};
    for (const auto& candidate : candidates) {
      type_ = candidate.second;
      if (!makeParts(step, ctx, candidate.first)) continue;
      if (chosen.first == 0) chosen = candidate;
      if (full_.impl.find("dw") != std::string::npos) {
        chosen = candidate;
        break;
      }
    }
    type_ = chosen.second;
    if (chosen.first == 0 || !makeParts(step, ctx, chosen.first))
      return refuse(why, "oneDNN has no depthwise convolution for it");
    io->inputs[0] = blocked::laneDesc(x, chosen.first, type_);
    io->output = blocked::laneDesc(y, chosen.first, type_);
    return prepareWeights(ctx, why);
  }

  std::size_t scratchpadBytes() const override {
    return scratchBytes_ * static_cast<std::size_t>(threads_);
  }

  void forward(const std::vector<memory>& in, const memory& out, void* scratchpad,
               dnnl::stream& stream) override {
    stream.wait();  // what came before is written
    const auto& x = step_.inputDims[0];
    const auto& y = step_.outputDims;
    const auto* src = static_cast<const char*>(in[0].get_data_handle());
    auto* dst = static_cast<char*>(out.get_data_handle());
    const int64_t element = type_ == memory::data_type::bf16 ? 2 : 4;
    const dnnl::engine engine = in[0].get_engine();
    host::forEachPiece(pieces_, threads_, [&](std::size_t k, int slot) {
      const Part& part = k + 1 == pieces_ && last_.channels > 0 ? last_ : full_;
      // Channels [k × full, ...) of one image start k × full planes in, in any lane layout.
      const int64_t first = static_cast<int64_t>(k) * full_.channels;
      std::unordered_map<int, memory> args{
          {DNNL_ARG_SRC,
           memory(part.src, engine, const_cast<char*>(src) + first * x[2] * x[3] * element)},
          {DNNL_ARG_WEIGHTS, weights_[k]},
          {DNNL_ARG_DST, memory(part.dst, engine, dst + first * y[2] * y[3] * element)}};
      if (!bias_.empty()) args.emplace(DNNL_ARG_BIAS, bias_[k]);
      if (scratchBytes_ > 0) {
        args.emplace(DNNL_ARG_SCRATCHPAD,
                     memory(part.scratch, engine,
                            static_cast<char*>(scratchpad) +
                                scratchBytes_ * static_cast<std::size_t>(slot)));
      }
      dnnl::stream& s = streams_[static_cast<std::size_t>(slot)];
      part.primitive.execute(s, args);
      s.wait();
    });
  }

  std::string describe() const override {
    return "depthwise onednn " + full_.impl + " in " + std::to_string(pieces_) + " pieces";
  }

 private:
  // The primitives for pieces of whole blocks of `lanes` channels: as many as the pool has use
  // for, the last one smaller where they do not divide evenly.
  bool makeParts(const Step& step, const Context& ctx, int lanes) {
    const int64_t channels = step.inputDims[0][1];
    const int64_t blocks = channels / lanes;
    const int64_t wanted = std::min<int64_t>(blocks, kPiecesPerThread * threads_);
    const int64_t perPiece = (blocks + wanted - 1) / wanted * lanes;
    pieces_ = static_cast<std::size_t>((channels + perPiece - 1) / perPiece);
    const int64_t rest = channels - static_cast<int64_t>(pieces_ - 1) * perPiece;
    full_ = Part();
    last_ = Part();
    scratchBytes_ = 0;
    if (!makePart(step, ctx, lanes, perPiece, &full_)) return false;
    return rest == perPiece || makePart(step, ctx, lanes, rest, &last_);
  }

  bool makePart(const Step& step, const Context& ctx, int lanes, int64_t channels, Part* part) {
    const Window& win = *step.window;
    auto x = step.inputDims[0];
    auto y = step.outputDims;
    x[1] = y[1] = channels;
    const auto& wd = step.weights->dims;
    try {
      part->channels = channels;
      part->src = blocked::laneDesc(x, lanes, type_);
      part->dst = blocked::laneDesc(y, lanes, type_);
      const memory::desc weights({channels, 1, 1, wd[2], wd[3]}, type_, memory::format_tag::any);
      dnnl::post_ops ops;
      if (step.relu) onednn::appendRelu(step, &ops);
      if (step.sum) ops.append_sum(1.0f);
      dnnl::primitive_attr attr;
      attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
      attr.set_post_ops(ops);
      const memory::dims strides{win.strides[0], win.strides[1]};
      const memory::dims dilates{win.dilations[0] - 1, win.dilations[1] - 1};
      const memory::dims padL{win.pads[0], win.pads[1]};
      const memory::dims padR{win.pads[2], win.pads[3]};
      const auto alg = dnnl::algorithm::convolution_direct;
      const auto kind = dnnl::prop_kind::forward_inference;
      auto d = step.bias ? dnnl::convolution_forward::desc(kind, alg, part->src, weights,
                                                           plainDesc({channels}), part->dst,
                                                           strides, dilates, padL, padR)
                         : dnnl::convolution_forward::desc(kind, alg, part->src, weights, part->dst,
                                                           strides, dilates, padL, padR);
      const dnnl::convolution_forward::primitive_desc pd(d, attr, ctx.engine);
      part->scratch = pd.scratchpad_desc();
      part->primitive = dnnl::convolution_forward(pd);
      part->impl = pd.impl_info_str();
      scratchBytes_ = std::max(scratchBytes_, (part->scratch.get_size() + 63) / 64 * 64);
      part->weights = pd.weights_desc();
      return true;
    } catch (const dnnl::error&) {
      return false;
    }
  }

  // Each piece's weights in the layout its primitive reads, and its bias.
  bool prepareWeights(const Context& ctx, std::string* why) {
    const auto& wd = step_.weights->dims;
    try {
      dnnl::stream stream(ctx.engine);
      for (std::size_t k = 0; k < pieces_; ++k) {
        const bool last = k + 1 == pieces_ && last_.channels > 0;
        const int64_t channels = last ? last_.channels : full_.channels;
        const int64_t first = static_cast<int64_t>(k) * full_.channels;
        // OIHW with one input channel per group: a run of channels is a run of the weights.
        memory plain(memory::desc({channels, 1, 1, wd[2], wd[3]}, memory::data_type::f32,
                                  memory::format_tag::goihw),
                     ctx.engine);
        std::memcpy(plain.get_data_handle(), step_.weights->floats.data() + first * wd[2] * wd[3],
                    static_cast<std::size_t>(channels * wd[2] * wd[3]) * sizeof(float));
        memory mine(last ? last_.weights : full_.weights, ctx.engine);
        dnnl::reorder(plain, mine).execute(stream, plain, mine);
        weights_.push_back(mine);
        if (step_.bias) {
          memory bias(plainDesc({channels}), ctx.engine);
          std::memcpy(bias.get_data_handle(), step_.bias->floats.data() + first,
                      static_cast<std::size_t>(channels) * sizeof(float));
          bias_.push_back(bias);
        }
      }
      stream.wait();
      for (int t = 0; t < threads_; ++t) streams_.emplace_back(ctx.engine);
    } catch (const dnnl::error& e) {
      *why = std::string("oneDNN: ") + e.what();
      return false;
    }
    return true;
  }

  Step step_;
  memory::data_type type_ = memory::data_type::f32;  // of the activations and the weights
  int threads_ = 1;
  std::size_t pieces_ = 0;
  Part full_, last_;
  std::size_t scratchBytes_ = 0;        // per thread
  std::vector<memory> weights_, bias_;  // per piece
  std::vector<dnnl::stream> streams_;   // per thread
};

}  // namespace

std::unique_ptr<Operator> makeConv() { return std::make_unique<Conv>(); }

}  // namespace platform::net::depthwise
