#pragma once

// The operator interface. A plan turns each node (with what it absorbs: a Relu, an Add) into
// a Step and picks, per step, the first implementation in the table (registry.cc) whose
// prepare() accepts it. Implementations see activations as oneDNN memory: a description of the
// layout (dnnl::memory::desc) and a pointer. They may ask for their inputs and output in
// layouts of their own; the plan then inserts the conversions.
//
// The plan stores activations whose channels divide by the block (16 with AVX-512, else 8) as
// nChw16c / nChw8c, the others (the input, the one-channel matte) as nchw; a bfloat16 plan
// (Precision) stores the blocked ones as bfloat16, the plain ones in single precision. A tensor
// that a Concat joins is usually a view of its channel slice of the joined tensor: the same dense
// layout at an offset, which is the same memory for one image. A new convolution (a faster
// kernel for some layers) is a row placed before "onednn" in the table: its prepare() returns
// false for the layers it does not take, sets io->inputs[0] / io->output to the layouts it
// reads and writes, and with step.sum adds inputs[1] (already in the output memory) after the
// ReLU, or sets io->outputApart.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <dnnl.hpp>

#include "platform/net/graph.h"

namespace platform::net {

// One operation of a plan: a node at one input size, with what was fused into it.
struct Step {
  OpKind kind = OpKind::kConv;
  std::string where;                            // names the node, for messages
  std::vector<std::vector<int64_t>> inputDims;  // N, C, H, W of each input
  std::vector<int64_t> outputDims;
  const Window* window = nullptr;   // Conv, MaxPool
  const Tensor* weights = nullptr;  // Conv: O × I × kH × kW, float32
  const Tensor* bias = nullptr;     // Conv: O floats, or null
  int64_t group = 1;                // Conv: channel groups; weights O × C / group × kH × kW
  bool relu = false;                // Conv: ReLU applied to the result
  // Clip: the bounds. Conv with relu: the ReLU's upper bound (a Clip from 0 fused, such as
  // ReLU6); infinite for a plain ReLU.
  float clipMin = -std::numeric_limits<float>::infinity();
  float clipMax = std::numeric_limits<float>::infinity();
  float alpha = 0;  // LeakyRelu: the slope below 0
  // Conv: inputs[1], of the output's shape, is added to the result after the ReLU (a following
  // Add, fused). The plan stores the output in place of inputs[1], in its layout, so the output
  // memory holds that tensor on entry; an implementation that cannot work in place sets
  // Layouts::outputApart.
  bool sum = false;
  // Concat: inputs that their producers have already written into their channel slice of the
  // output; nothing is to be done for them.
  std::vector<char> inPlace;
};

// How oneDNN convolutions choose their algorithm.
enum class ConvAlgorithm {
  kDirect,  // convolution_direct
  kAuto,    // convolution_auto: oneDNN's choice
  // oneDNN's Winograd F(4×4, 3×3) for 3×3 layers with stride 1, no dilation and at least
  // kWinogradMinPixels output pixels, where its speed repays the transform of the weights
  // (slow in oneDNN, and 4× their memory) within one run; direct for the others.
  kWinograd,
  // The default: the hand-written Winograd kernels (platform/net/winograd, through
  // ops/winograd_conv.cc) for the 3×3 stride-1 layers and the one-channel head where they are
  // faster, oneDNN as with kWinograd for the rest. Without AVX2, the same as kWinograd.
  kFast,
};
inline constexpr int64_t kWinogradMinPixels = 128 * 128;

// The precision a plan computes in.
enum class Precision {
  // Bfloat16 where the CPU multiplies it (platform/host/cpu_features.h: avx512Bf16) and the
  // plan stores channel blocks of 16; single precision elsewhere.
  kAuto,
  kFloat32,  // single precision throughout
  // The convolutions multiply bfloat16 (the weights, and the activations, rounded to it) and
  // sum in single precision; the channel-blocked activations are stored as bfloat16 (what the
  // next convolution reads is rounded to it anyway), the plain ones (the input, the matte) as
  // single precision. Needs AVX-512 BF16.
  kBfloat16,
};

class WeightCache;  // weight_cache.h

// What every implementation may use while preparing.
struct Context {
  dnnl::engine engine;
  int threads = 1;
  ConvAlgorithm convAlgorithm = ConvAlgorithm::kDirect;
  int winogradTile = 0;                       // PlanSettings::winogradTile
  Precision precision = Precision::kFloat32;  // never kAuto here
  WeightCache* weights = nullptr;             // may be null: each operator keeps its own
};

// The layouts of a step's tensors while a plan is made.
struct Layouts {
  std::vector<dnnl::memory::desc> inputs;  // as stored; an operator may ask for another
  dnnl::memory::desc output;               // as wanted; an operator may answer another
  // Set by an operator that must not write its output over an input (a fused sum done out of
  // place); the plan then gives it memory of its own and copies the result after.
  bool outputApart = false;
};

class Operator {
 public:
  virtual ~Operator() = default;

  // Builds whatever the step needs at this size (primitives, reordered weights). On entry
  // `io` holds the layouts the inputs are stored in and the layout wanted for the output. The
  // operator may replace an input's layout by the one it reads (not for Concat inputs in
  // place) and, unless step.sum, the output's by the one it writes; the plan converts. Returns
  // false with a reason when it cannot run the step; the plan then tries the next
  // implementation. An operator must not keep pointers into `step` beyond what the plan keeps
  // alive: the weights, bias and window.
  virtual bool prepare(const Step& step, const Context& context, Layouts* io, std::string* why) = 0;
  // Scratch memory forward() needs; the plan lends it for the step only.
  virtual std::size_t scratchpadBytes() const { return 0; }
  // Runs the step. The memories have the layouts agreed in prepare(); `scratchpad` holds
  // scratchpadBytes(), 64-byte aligned.
  virtual void forward(const std::vector<dnnl::memory>& inputs, const dnnl::memory& output,
                       void* scratchpad, dnnl::stream& stream) = 0;
  // What runs, for profiles and tests: "onednn jit:avx512_core".
  virtual std::string describe() const = 0;
  // Whether forward() reads weights where the model's bytes hold them (Tensor::halves), which
  // must then stay readable.
  virtual bool readsModelBytes() const { return false; }
};

struct Implementation {
  OpKind kind;
  std::string_view name;  // "onednn", "reference"
  std::unique_ptr<Operator> (*create)();
};

// The name of the plain-loop implementation every computed kind has (ops/reference.h).
inline constexpr std::string_view kReferenceImplementation = "reference";

// Every implementation; for each kind, the preferred one first.
std::span<const Implementation> implementations();

}  // namespace platform::net
