#pragma once

// A plan runs a graph at one input size: the steps in order, each with the implementation
// chosen for it, the layouts agreed between them, and every tensor's place in one workspace.
//
// Made once per input size, by the passes of plan_passes.h:
// - a Conv absorbs the Relu (or the Clip from 0, a bounded ReLU) after it, and an Add of its
//   result and an earlier tensor that is not needed afterwards (the convolution adds into that
//   tensor's memory);
// - a tensor that a Concat joins is written by its producer straight into its channel slice of
//   the joined tensor, where the layouts allow (one image, channel offsets on block bounds);
// - activations are kept in one layout, channel-blocked where the channels divide evenly (in
//   bfloat16 for a bfloat16 plan); where an implementation wants another, a reorder is
//   inserted;
// - tensors share memory when their lifetimes do not overlap.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/graph.h"
#include "platform/net/ops/op.h"

namespace platform::net {

struct PlanSettings {
  enum class Prefer { kFast, kReference };
  Prefer prefer = Prefer::kFast;
  ConvAlgorithm convAlgorithm = ConvAlgorithm::kFast;  // for single-precision convolutions
  // The tiles of the single-precision Winograd layers (kFast): 0 chooses per layer (6 where that
  // saves products: the large maps), 4 or 6 takes that side everywhere.
  int winogradTile = 0;
  Precision precision = Precision::kAuto;
  int threads = 0;  // 0: the thread budget (platform/host/cpus.h)
  // Channels per block of the activation layout: 16 or 8 (oneDNN's nChw16c, nChw8c), or 1 for
  // plain nchw. 0: 16 with AVX-512, else 8; 1 when preferring the reference operators.
  int channelBlock = 0;
  bool profile = false;  // time every step
};

// Memory the steps run in: grown as needed, shared by the plans of a network.
class Workspace {
 public:
  // At least `bytes`, 64-byte aligned; null when that much cannot be had. With `touch`, every
  // page is written once now (the system's first touch of a page is far slower than the
  // others, in a virtual machine the more so), which a run then does not pay.
  void* reserve(std::size_t bytes, bool touch = false);
  std::size_t size() const { return size_; }

 private:
  void* allocate(std::size_t bytes);
  struct Free {
    void operator()(void* p) const;
  };
  std::unique_ptr<void, Free> data_;
  std::size_t size_ = 0;
};

class Plan {
 public:
  static std::unique_ptr<Plan> make(const Graph& graph, const std::array<int64_t, 4>& inputDims,
                                    const PlanSettings& settings, WeightCache* weights,
                                    std::string* error);
  ~Plan();
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;

  const std::array<int64_t, 4>& inputDims() const;
  const std::vector<int64_t>& outputDims() const;
  int threads() const;
  Precision precision() const;  // kFloat32 or kBfloat16
  std::size_t workspaceBytes() const;
  // Whether its runs read weights where the model's bytes hold them (Tensor::halves).
  bool readsModelBytes() const;

  // `input`: the input tensor, nchw; `output`: the output tensor, nchw.
  bool run(const float* input, float* output, Workspace* workspace, std::string* error);

  // One entry per executed step, in order: the node, the implementation, and with profiling
  // the milliseconds spent over all runs so far. Layout conversions are listed with kind Cast
  // and implementation "reorder".
  struct StepInfo {
    std::string where;
    OpKind kind;
    std::string implementation;  // "reorder" for layout conversions
    double milliseconds = 0;
    double firstMilliseconds = 0;    // of the first run
    double prepareMilliseconds = 0;  // making the step, when the plan was made
  };
  std::vector<StepInfo> steps() const;

  struct Impl;

 private:
  explicit Plan(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The engine all plans use.
const dnnl::engine& cpuEngine();

}  // namespace platform::net
