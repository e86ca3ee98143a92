/*
 * Runs convolution, max pooling, resizing, element-wise functions, addition and channel
 * concatenation as oneDNN primitives. prepare() describes the step to oneDNN, answers through `io`
 * where it wants other layouts, and stores the primitive with its scratch size; forward() then
 * binds the caller's memories to it, so it needs a prepare() that returned true. The convolution
 * has the most to decide: it tries algorithms and layouts in order of preference, then may split
 * the work into blocks of output channels. forward() sets data handles held in the operator, so
 * one object serves one run at a time.
 */
#include "platform/net/ops/onednn.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "platform/host/work_pool.h"
#include "platform/net/ops/blocked.h"
#include "platform/net/ops/layouts.h"
#include "platform/net/ops/weight_cache.h"

namespace platform::net::onednn {
namespace {

using dnnl::algorithm;
using dnnl::memory;
using dnnl::prop_kind;

using Args = std::unordered_map<int, memory>;

// Goes by the prefix of oneDNN's implementation name: "ref:any" matches, "jit:avx2" does not.
bool isReference(const dnnl::primitive_desc_base& pd) {
  return std::strncmp(pd.impl_info_str(), "ref", 3) == 0;
}

// oneDNN's reference loops, and its convolutions through a matrix product, which it offers for
// plain layouts (a tensor whose channels fill no block): many times slower than its direct
// kernels on its own layouts, converting included, and never in pieces.
bool isSlow(const dnnl::primitive_desc_base& pd) {
  return isReference(pd) || std::strstr(pd.impl_info_str(), "gemm") != nullptr;
}

// The `any` tag leaves the layout to oneDNN; the one it picked must be read back from the
// primitive description.
memory::desc anyDesc(const std::vector<int64_t>& dims) {
  return memory::desc(toDims(dims), memory::data_type::f32, memory::format_tag::any);
}

// Runs `make` and turns a oneDNN failure into a reason.
template <typename F>
bool attempt(F make, std::string* why) {
  // A oneDNN error becomes a refusal, so the plan can try the next implementation. Other
  // exceptions, such as a failed allocation in the standard library, pass through.
  try {
    make();
    return true;
  } catch (const dnnl::error& e) {
    *why = std::string("oneDNN: ") + e.what();
    return false;
  }
}

// What the operators with a single primitive share. A subclass sets primitive_ and calls keep() in
// prepare(), then calls run() in forward().
class Primitive : public Operator {
 public:
  std::size_t scratchpadBytes() const override { return scratchpadBytes_; }
  std::string describe() const override { return "onednn " + impl_; }

 protected:
  void keep(const dnnl::primitive_desc& pd) {
    impl_ = pd.impl_info_str();
    const memory::desc sp = pd.scratchpad_desc();
    scratchpadBytes_ = sp.get_size();
    // Made without a buffer: the plan lends the scratch memory for each run, and run() fills in
    // the pointer.
    if (scratchpadBytes_) scratchpad_ = memory(sp, pd.get_engine(), DNNL_MEMORY_NONE);
  }
  void run(Args args, void* scratchpad, dnnl::stream& stream) {
    if (scratchpadBytes_) {
      // The handle is set before the execution, since the lent memory may lie elsewhere in the
      // next run.
      scratchpad_.set_data_handle(scratchpad);
      args.emplace(DNNL_ARG_SCRATCHPAD, scratchpad_);
    }
    primitive_.execute(stream, args);
  }

  dnnl::primitive primitive_;
  std::string impl_;
  std::size_t scratchpadBytes_ = 0;
  memory scratchpad_;
};

}  // namespace

void appendRelu(const Step& step, dnnl::post_ops* ops) {
  // A finite bound needs clip, whose last two arguments are the lower and upper bounds: with
  // clipMax 6, -1 becomes 0 and 8 becomes 6. An infinite bound is a plain ReLU with slope 0 below
  // zero.
  if (std::isfinite(step.clipMax)) {
    ops->append_eltwise(1.0f, algorithm::eltwise_clip, 0.0f, step.clipMax);
  } else {
    ops->append_eltwise(1.0f, algorithm::eltwise_relu, 0.0f, 0.0f);
  }
}

namespace {

// In user mode oneDNN reports the scratch it needs instead of allocating it, which lets the plan
// lend one buffer. The execution must then be given that memory.
dnnl::primitive_attr userScratchpad() {
  dnnl::primitive_attr attr;
  attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  return attr;
}

// Convolution without groups, with an optional bias, ReLU and residual sum. It runs either as one
// primitive for the whole output, or as one primitive executed once per block of output channels;
// blocks_ tells which.
class Conv final : public Primitive {
 public:
  bool prepare(const Step& step, const Context& ctx, Layouts* io, std::string* why) override {
    if (step.group != 1) {
      *why = "grouped";  // ops/depthwise.h
      return false;
    }
    const Window& win = *step.window;
    const auto& wd = step.weights->dims;
    const memory::dims strides{win.strides[0], win.strides[1]};
    // oneDNN counts the gaps between kernel elements, so an ordinary kernel with dilation 1 is
    // passed as 0.
    const memory::dims dilates{win.dilations[0] - 1, win.dilations[1] - 1};
    // The pads hold both begins, then both ends: top, left, bottom, right.
    const memory::dims padL{win.pads[0], win.pads[1]};
    const memory::dims padR{win.pads[2], win.pads[3]};

    algorithm alg = algorithm::convolution_direct;
    // The size test counts output pixels: 128 × 128 = 16384 is just enough, 127 × 128 = 16256 is
    // not.
    const bool winogradShape = wd[2] == 3 && wd[3] == 3 && win.strides[0] == 1 &&
                               win.strides[1] == 1 && win.dilations[0] == 1 &&
                               win.dilations[1] == 1 &&
                               step.outputDims[2] * step.outputDims[3] >= kWinogradMinPixels;
    if (ctx.convAlgorithm == ConvAlgorithm::kAuto) alg = algorithm::convolution_auto;
    // kFast is treated as kWinograd here. A layer of another shape stays with the direct
    // algorithm.
    if ((ctx.convAlgorithm == ConvAlgorithm::kWinograd ||
         ctx.convAlgorithm == ConvAlgorithm::kFast) &&
        winogradShape)
      alg = algorithm::convolution_winograd;

    // A fused sum goes in place as oneDNN's sum post-op where the convolution has it after
    // the ReLU; else as a binary add of the stored tensor, into memory of its own.
    struct Variant {
      // One combination to try; `binary` says how a fused sum is done, and is false without one.
      algorithm alg;
      memory::desc src, dst;
      bool binary;
    };
    const memory::desc srcAny = anyDesc(step.inputDims[0]);
    const memory::desc dstAny = anyDesc(step.outputDims);
    // Candidates in order of preference, for the chosen algorithm and then for direct. Each
    // algorithm adds four, so there are eight with Winograd or auto and four when direct is the
    // choice itself.
    std::vector<Variant> variants;
    for (algorithm a : {alg, algorithm::convolution_direct}) {
      // With direct chosen, both rounds name the same algorithm. The first finds the list empty
      // and fills it; the second stops here instead of repeating it.
      if (a == algorithm::convolution_direct && alg == a && !variants.empty()) break;
      // The layouts as stored first, then layouts of oneDNN's choosing.
      variants.push_back({a, io->inputs[0], io->output, false});
      // The output's layout is left open only without a sum. With one, the output memory already
      // holds the residual in the stored layout, so another layout would misread it.
      if (!step.sum) variants.push_back({a, io->inputs[0], dstAny, false});
      variants.push_back({a, srcAny, io->output, false});
      if (!step.sum) variants.push_back({a, srcAny, dstAny, false});
      if (step.sum) {
        // The binary forms come after the in-place ones, because they cost separate output memory
        // and a copy by the plan.
        variants.push_back({a, io->inputs[0], io->output, true});
        variants.push_back({a, srcAny, io->output, true});
      }
    }
    // The primitive for `v`, writing `outChannels` of the output (all of them, or one block).
    auto makeFor = [&](const Variant& v, int64_t outChannels) {
      // Gives an empty description when oneDNN cannot do the combination, so that the search goes
      // on. The last constructor argument asks for that instead of an exception; the catch covers
      // errors raised earlier, while the operation is being described.
      try {
        auto wdims = wd;
        // Only the output-channel dimension changes for a block; each output channel still reads
        // all the input channels.
        wdims[0] = outChannels;
        dnnl::post_ops ops;
        // Post-ops run in the order they are appended. The ReLU comes first, so the result is
        // ReLU(conv) + residual; the other order would clip the residual too.
        if (step.relu) appendRelu(step, &ops);
        if (step.sum && !v.binary) ops.append_sum(1.0f);
        if (step.sum && v.binary) {
          // The added tensor must match the shape being written: the whole residual for a full
          // primitive, one block of it in the block's own layout for a part.
          ops.append_binary(algorithm::binary_add,
                            outChannels == step.outputDims[1] ? io->inputs[1] : v.dst);
        }
        dnnl::primitive_attr attr = userScratchpad();
        attr.set_post_ops(ops);
        const memory::desc w = anyDesc(wdims);
        auto d = step.bias
                     ? dnnl::convolution_forward::desc(prop_kind::forward_inference, v.alg, v.src,
                                                       w, plainDesc({outChannels}), v.dst, strides,
                                                       dilates, padL, padR)
                     : dnnl::convolution_forward::desc(prop_kind::forward_inference, v.alg, v.src,
                                                       w, v.dst, strides, dilates, padL, padR);
        return dnnl::convolution_forward::primitive_desc(d, attr, ctx.engine, true);
      } catch (const dnnl::error&) {
        return dnnl::convolution_forward::primitive_desc();
      }
    };
    auto make = [&](const Variant& v) { return makeFor(v, step.outputDims[1]); };
    dnnl::convolution_forward::primitive_desc pd, fallback;
    bool binary = false, fallbackBinary = false;
    algorithm chosen = alg, fallbackAlg = alg;
    // Takes the first candidate that is not slow. Slow ones are remembered, and used only when the
    // whole list offers nothing better.
    for (const Variant& v : variants) {
      auto candidate = make(v);
      if (!candidate) continue;
      // Only the 4×4 tiles gain enough; oneDNN's 2×2 kernel is no faster than direct here.
      if (v.alg == algorithm::convolution_winograd &&
          !std::strstr(candidate.impl_info_str(), "wino_4x3"))
        continue;
      if (!isSlow(candidate)) {
        pd = candidate;
        binary = v.binary;
        chosen = v.alg;
        break;
      }
      // Of the slow ones, a matrix product before the reference loops.
      if (!fallback || (isReference(fallback) && !isReference(candidate))) {
        fallback = candidate;
        fallbackBinary = v.binary;
        fallbackAlg = v.alg;
      }
    }
    if (!pd) {
      pd = fallback;
      binary = fallbackBinary;
      chosen = fallbackAlg;
    }
    if (!pd) {
      *why = "oneDNN has no convolution for it";
      return false;
    }
    return attempt(
        [&] {
          // Tells the plan which layouts the chosen primitive reads and writes. Where they differ
          // from the stored ones, the plan converts.
          io->inputs[0] = pd.src_desc();
          io->output = pd.dst_desc();
          io->outputApart = binary;
          // The argument's number includes the position of the binary among the post-ops: 1 after
          // a ReLU, 0 without one. Zero as a whole means there is no binary sum.
          binaryArg_ =
              binary ? DNNL_ARG_ATTR_MULTIPLE_POST_OP(step.relu ? 1 : 0) | DNNL_ARG_SRC_1 : 0;
          threads_ = std::max(1, ctx.threads);
          // Each slot of the pool needs a stream of its own, as pieces execute at the same time.
          for (int t = 0; t < threads_; ++t) streams_.emplace_back(ctx.engine);
          // Where the output is channel-blocked, one primitive for one block of output channels
          // runs for every block, each block a piece of its own on the pool.
          const auto& y = step.outputDims;
          const int lanes = blocked::lanesOf(pd.dst_desc(), y);
          // Splitting needs a single image, whose blocks lie one after another in memory, and at
          // least two blocks. With 16 lanes, 64 channels give 4 pieces, while 16 channels keep the
          // whole primitive.
          if (lanes > 1 && y[0] == 1 && y[1] / lanes >= 2) {
            const memory::desc dst = blocked::laneDesc({1, lanes, y[2], y[3]}, lanes);
            const auto part = makeFor(Variant{chosen, pd.src_desc(), dst, binary}, lanes);
            // The part must read the source layout already promised to the plan and write exactly
            // one dense block. Otherwise the offsets computed in forward() would not fit, and the
            // whole primitive is used.
            if (part && !isReference(part) && part.src_desc() == pd.src_desc() &&
                part.dst_desc() == dst) {
              prepareBlocks(step, ctx, part, lanes);
              // The whole primitive is not built in this case, so its weights are not converted
              // either.
              return;
            }
          }
          const memory::desc plainWeights = plainDesc(wd);
          // The plan's cache, when there is one, lets operators share converted weights;
          // ownWeights_ stands in for it otherwise.
          WeightCache* cache = ctx.weights ? ctx.weights : &ownWeights_;
          weights_ = cache->get(step.weights, plainWeights, pd.weights_desc(), ctx.engine);
          if (step.bias) {
            // The operator holds a copy of the bias, in the buffer that oneDNN allocates here.
            bias_ = memory(pd.bias_desc(), ctx.engine);
            std::memcpy(bias_.get_data_handle(), step.bias->floats.data(),
                        step.bias->floats.size() * sizeof(float));
          }
          primitive_ = dnnl::convolution_forward(pd);
          keep(pd);
        },
        why);
  }

  std::size_t scratchpadBytes() const override {
    // In pieces, each slot needs scratch of its own: with 4 threads and 128 bytes per piece, 512
    // bytes.
    return blocks_ > 0 ? blockScratch_ * static_cast<std::size_t>(threads_) : scratchpadBytes_;
  }

  void forward(const std::vector<memory>& in, const memory& out, void* scratchpad,
               dnnl::stream& stream) override {
    // No blocks means prepare() kept the whole primitive, and the caller's stream runs it.
    if (blocks_ == 0) {
      Args args{{DNNL_ARG_SRC, in[0]}, {DNNL_ARG_WEIGHTS, weights_}, {DNNL_ARG_DST, out}};
      if (bias_) args.emplace(DNNL_ARG_BIAS, bias_);
      if (binaryArg_) args.emplace(binaryArg_, in[1]);
      run(std::move(args), scratchpad, stream);
      stream.wait();
      return;
    }
    // One piece per block of output channels: the whole input, that block's weights and bias,
    // the block's plane of the output (and of the residual).
    auto* dst = static_cast<float*>(out.get_data_handle());
    // Null unless the sum is a binary one. An in-place sum needs no extra argument, as the
    // residual is already in the output memory.
    const float* residual =
        binaryArg_ ? static_cast<const float*>(in[1].get_data_handle()) : nullptr;
    const engine& e = in[0].get_engine();
    // `k` picks the block's weights and its place in the output; `slot` picks the stream and
    // scratch, which pieces running at the same time must not share.
    host::forEachPiece(static_cast<std::size_t>(blocks_), threads_, [&](std::size_t k, int slot) {
      Args args{{DNNL_ARG_SRC, in[0]},
                {DNNL_ARG_WEIGHTS, blockWeights_[k]},
                {DNNL_ARG_DST, memory(blockDst_, e, dst + k * blockFloats_)}};
      if (!blockBias_.empty()) args.emplace(DNNL_ARG_BIAS, blockBias_[k]);
      if (residual) {
        args.emplace(binaryArg_,
                     memory(blockDst_, e, const_cast<float*>(residual) + k * blockFloats_));
      }
      if (blockScratch_ > 0) {
        args.emplace(DNNL_ARG_SCRATCHPAD,
                     memory(blockScratchDesc_, e,
                            static_cast<char*>(scratchpad) +
                                blockScratch_ * static_cast<std::size_t>(slot)));
      }
      // The wait below keeps the slot's stream and scratch in use until the piece is done; the
      // slot's next piece reuses both.
      dnnl::stream& s = streams_[static_cast<std::size_t>(slot)];
      blockPrimitive_.execute(s, args);
      s.wait();
    });
  }

 private:
  using engine = dnnl::engine;

  // Keeps `pd` (for one block of `lanes` output channels) with each block's weights and bias.
  void prepareBlocks(const Step& step, const Context& ctx,
                     const dnnl::convolution_forward::primitive_desc& pd, int lanes) {
    // The division is exact for a channel-blocked output without padding. Weights and bias are cut
    // in the same order as the output's blocks, so index k means the same channels in all of them.
    const auto& y = step.outputDims;
    auto wd = step.weights->dims;
    wd[0] = lanes;
    blocks_ = static_cast<int>(y[1] / lanes);
    blockDst_ = pd.dst_desc();
    // The distance between two blocks of the output, in floats: 16 lanes of 80 × 80 pixels make
    // 102400, so block 3 starts at float 307200.
    blockFloats_ = static_cast<std::size_t>(lanes * y[2] * y[3]);
    blockScratchDesc_ = pd.scratchpad_desc();
    // Rounded up to whole 64-byte units, so that each slot's share keeps the alignment of the lent
    // buffer: 100 bytes become 128, 128 stay 128, and 0 stays 0.
    blockScratch_ = (blockScratchDesc_.get_size() + 63) / 64 * 64;
    // Floats in one block's weights: 16 outputs of 32 inputs with a 3 × 3 kernel make 4608.
    const auto perBlock = static_cast<std::size_t>(lanes * wd[1] * wd[2] * wd[3]);
    dnnl::stream stream(ctx.engine);
    for (int k = 0; k < blocks_; ++k) {
      // OIHW: a block of output channels is a run of the weights.
      memory plain(plainDesc(wd), ctx.engine,
                   const_cast<float*>(step.weights->values()) + k * perBlock);
      // Has a buffer of its own in the layout the primitive wants; `plain` is just a view of the
      // model's weights, which the reorder reads.
      memory mine(pd.weights_desc(), ctx.engine);
      dnnl::reorder(plain, mine).execute(stream, plain, mine);
      blockWeights_.push_back(mine);
      if (step.bias) {
        memory bias(pd.bias_desc(), ctx.engine);
        // Block k takes the bias values from k × lanes on: with 16 lanes, block 2 takes 32 to 47.
        std::memcpy(bias.get_data_handle(), step.bias->floats.data() + k * lanes,
                    static_cast<std::size_t>(lanes) * sizeof(float));
        blockBias_.push_back(bias);
      }
    }
    stream.wait();
    blockPrimitive_ = dnnl::convolution_forward(pd);
    // keep() is not called on this path, so the name is set here, and scratchpadBytes() counts
    // from blockScratch_.
    impl_ = std::string(pd.impl_info_str()) + " in " + std::to_string(blocks_) + " blocks";
  }

  WeightCache ownWeights_;  // when the plan shares none
  memory weights_;
  memory bias_;
  int binaryArg_ = 0;  // the residual's argument when the sum is a binary post-op
  int threads_ = 1;
  std::vector<dnnl::stream> streams_;  // one per thread of the pool
  // Blocks of output channels, when the output is blocked.
  int blocks_ = 0;
  dnnl::primitive blockPrimitive_;
  memory::desc blockDst_, blockScratchDesc_;
  std::size_t blockFloats_ = 0;
  // Bytes for one slot, already rounded.
  std::size_t blockScratch_ = 0;
  // Indexed by block; blockBias_ stays empty without a bias.
  std::vector<memory> blockWeights_, blockBias_;
};

// Max pooling in the layouts the plan proposes; it asks for no conversion.
class MaxPool final : public Primitive {
 public:
  bool prepare(const Step& step, const Context& ctx, Layouts* io, std::string* why) override {
    const Window& win = *step.window;
    const auto& x = step.inputDims[0];
    const auto& y = step.outputDims;
    memory::dims padR(2);
    for (int k = 0; k < 2; ++k) {
      // ceil_mode becomes extra padding at the end: enough for the last window.
      padR[k] = (y[2 + k] - 1) * win.strides[k] + win.kernel[k] - x[2 + k] - win.pads[k];
      // Kernel 2, stride 2 and no begin padding over 7 pixels: 4 outputs need 3 × 2 + 2 - 7 = 1
      // pixel of end padding, which is accepted. With 3 outputs the result is -1, meaning pixels
      // after the last window, and the step is refused. Padding as large as the kernel would leave
      // the last window no input at all.
      if (padR[k] < 0 || padR[k] >= win.kernel[k]) {
        *why = "the windows do not cover the input";
        return false;
      }
    }
    return attempt(
        [&] {
          dnnl::pooling_forward::desc d(prop_kind::forward_inference, algorithm::pooling_max,
                                        io->inputs[0], io->output, {win.strides[0], win.strides[1]},
                                        {win.kernel[0], win.kernel[1]}, {win.pads[0], win.pads[1]},
                                        padR);
          dnnl::pooling_forward::primitive_desc pd(d, userScratchpad(), ctx.engine);
          primitive_ = dnnl::pooling_forward(pd);
          keep(pd);
        },
        why);
  }

  void forward(const std::vector<memory>& in, const memory& out, void* scratchpad,
               dnnl::stream& stream) override {
    run({{DNNL_ARG_SRC, in[0]}, {DNNL_ARG_DST, out}}, scratchpad, stream);
  }
};

// oneDNN's linear resampling places pixel centres at half-pixel positions and clamps at the
// borders, the same rule as ONNX Resize with half_pixel.
class Resize final : public Primitive {
 public:
  bool prepare(const Step&, const Context& ctx, Layouts* io, std::string* why) override {
    return attempt(
        [&] {
          // No scale factors are passed, so oneDNN derives them from the input and output sizes.
          dnnl::resampling_forward::desc d(prop_kind::forward_inference,
                                           algorithm::resampling_linear, io->inputs[0], io->output);
          dnnl::resampling_forward::primitive_desc pd(d, userScratchpad(), ctx.engine);
          primitive_ = dnnl::resampling_forward(pd);
          keep(pd);
        },
        why);
  }

  void forward(const std::vector<memory>& in, const memory& out, void* scratchpad,
               dnnl::stream& stream) override {
    run({{DNNL_ARG_SRC, in[0]}, {DNNL_ARG_DST, out}}, scratchpad, stream);
  }
};

// One class for the functions applied to each value on its own; the factories at the end choose
// the algorithm.
class Eltwise final : public Primitive {
 public:
  explicit Eltwise(algorithm alg) : alg_(alg) {}

  bool prepare(const Step& step, const Context& ctx, Layouts* io, std::string* why) override {
    io->inputs[0] = io->output;  // reads and writes one layout
    // The slope below 0 of a LeakyRelu (oneDNN's ReLU takes it as alpha); 0 for the others.
    const float alpha = step.kind == OpKind::kLeakyRelu ? step.alpha : 0.0f;
    return attempt(
        [&] {
          // The description takes one layout for both source and destination, which is why the
          // input's was replaced by the output's.
          dnnl::eltwise_forward::desc d(prop_kind::forward_inference, alg_, io->output, alpha,
                                        0.0f);
          dnnl::eltwise_forward::primitive_desc pd(d, userScratchpad(), ctx.engine);
          primitive_ = dnnl::eltwise_forward(pd);
          keep(pd);
        },
        why);
  }

  void forward(const std::vector<memory>& in, const memory& out, void* scratchpad,
               dnnl::stream& stream) override {
    run({{DNNL_ARG_SRC, in[0]}, {DNNL_ARG_DST, out}}, scratchpad, stream);
  }

 private:
  algorithm alg_;
};

// Adds two tensors that each may be stored in a layout of their own. If oneDNN does not support
// the combination, the step is refused.
class Add final : public Primitive {
 public:
  bool prepare(const Step&, const Context& ctx, Layouts* io, std::string* why) override {
    return attempt(
        [&] {
          dnnl::binary::desc d(algorithm::binary_add, io->inputs[0], io->inputs[1], io->output);
          dnnl::binary::primitive_desc pd(d, userScratchpad(), ctx.engine);
          primitive_ = dnnl::binary(pd);
          keep(pd);
        },
        why);
  }

  void forward(const std::vector<memory>& in, const memory& out, void* scratchpad,
               dnnl::stream& stream) override {
    run({{DNNL_ARG_SRC_0, in[0]}, {DNNL_ARG_SRC_1, in[1]}, {DNNL_ARG_DST, out}}, scratchpad,
        stream);
  }
};

// Inputs already in their slice of the output are skipped; the others are copied into theirs.
// With none in place, one concat primitive does all.
class Concat final : public Operator {
 public:
  bool prepare(const Step& step, const Context& ctx, Layouts* io, std::string* why) override {
    return attempt(
        [&] {
          // The name for the path with copies; a single concat primitive replaces it with its own
          // below.
          impl_ = "reorder";
          const std::size_t n = io->inputs.size();
          bool anyInPlace = false;
          for (char c : step.inPlace) anyInPlace = anyInPlace || c;
          if (!anyInPlace) {
            std::vector<memory::desc> srcs(io->inputs.begin(), io->inputs.end());
            // Joins along dimension 1, the channels.
            dnnl::concat::primitive_desc pd(io->output, 1, srcs, ctx.engine, userScratchpad());
            whole_ = dnnl::concat(pd);
            impl_ = pd.impl_info_str();
            scratchpadBytes_ = pd.scratchpad_desc().get_size();
            if (scratchpadBytes_)
              scratchpad_ = memory(pd.scratchpad_desc(), ctx.engine, DNNL_MEMORY_NONE);
            return;
          }
          int64_t channel = 0;
          // Inputs of 32, 64 and 32 channels start at channels 0, 32 and 96. Those in place
          // advance the offset too, or later inputs would land in the wrong slice.
          for (std::size_t i = 0; i < n; ++i) {
            const auto& dims = step.inputDims[i];
            if (!step.inPlace[i]) {
              // Describes the slice inside the output's layout, offset included. Where oneDNN
              // cannot express such a slice, it throws and the step is refused.
              const memory::desc slice =
                  io->output.submemory_desc(toDims(dims), {0, channel, 0, 0});
              Part part;
              part.input = i;
              part.dst = memory(slice, ctx.engine, DNNL_MEMORY_NONE);
              // Built without the user-scratchpad attribute, so this path asks the plan for no
              // scratch and scratchpadBytes_ stays 0.
              part.reorder = dnnl::reorder(
                  dnnl::reorder::primitive_desc(ctx.engine, io->inputs[i], ctx.engine, slice));
              parts_.push_back(std::move(part));
            }
            channel += dims[1];
          }
        },
        why);
  }

  std::size_t scratchpadBytes() const override { return scratchpadBytes_; }

  void forward(const std::vector<memory>& in, const memory& out, void* scratchpad,
               dnnl::stream& stream) override {
    // Set when no input was in place. With all of them in place, whole_ and parts_ are both empty
    // and there is nothing to do.
    if (whole_) {
      Args args{{DNNL_ARG_DST, out}};
      // oneDNN numbers the sources consecutively from this base, in the order prepare() described
      // them.
      for (std::size_t i = 0; i < in.size(); ++i)
        args.emplace(DNNL_ARG_MULTIPLE_SRC + static_cast<int>(i), in[i]);
      if (scratchpadBytes_) {
        scratchpad_.set_data_handle(scratchpad);
        args.emplace(DNNL_ARG_SCRATCHPAD, scratchpad_);
      }
      whole_.execute(stream, args);
      return;
    }
    for (Part& p : parts_) {
      // The start of the whole output, not of the slice: the slice's description already carries
      // the offset.
      p.dst.set_data_handle(out.get_data_handle());
      // execute() takes its memories by non-const reference, so the const input needs a local
      // handle; the tensor itself is not copied.
      memory src = in[p.input];
      p.reorder.execute(stream, src, p.dst);
    }
  }

  std::string describe() const override { return "onednn " + impl_; }

 private:
  // One input still to be copied: its index, its slice of the output and the reorder that fills
  // it.
  struct Part {
    std::size_t input = 0;
    memory dst;
    dnnl::reorder reorder;
  };
  std::vector<Part> parts_;
  dnnl::primitive whole_;
  std::string impl_;
  std::size_t scratchpadBytes_ = 0;
  memory scratchpad_;
};

}  // namespace

std::unique_ptr<Operator> makeConv() { return std::make_unique<Conv>(); }
std::unique_ptr<Operator> makeMaxPool() { return std::make_unique<MaxPool>(); }
std::unique_ptr<Operator> makeResize() { return std::make_unique<Resize>(); }
std::unique_ptr<Operator> makeConcat() { return std::make_unique<Concat>(); }
std::unique_ptr<Operator> makeAdd() { return std::make_unique<Add>(); }
std::unique_ptr<Operator> makeRelu() { return std::make_unique<Eltwise>(algorithm::eltwise_relu); }
// The same algorithm as makeRelu(); prepare() sees the step's kind and passes the slope. With
// slope 0.1, -2 becomes -0.2.
std::unique_ptr<Operator> makeLeakyRelu() {
  return std::make_unique<Eltwise>(algorithm::eltwise_relu);
}
std::unique_ptr<Operator> makeSigmoid() {
  return std::make_unique<Eltwise>(algorithm::eltwise_logistic);
}

}  // namespace platform::net::onednn
