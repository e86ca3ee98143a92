#pragma once

// The passes that make a plan, in the order Plan::make runs them, and what they hand on:
//   outline()       the nodes to run, from the graph resolved for the input size;
//   fuse()          a Conv absorbs the Relu or Clip from 0 after it, and an Add into an
//                   earlier tensor;
//   placeConcats()  producers write straight into their slice of a Concat's result;
//   lower()         each step's implementation, the layouts and reorders between steps, and
//                   the buffers and views the steps run on;
//   packBuffers()   (packing.h) every buffer's place in the workspace.
// Only plan.cc and the passes include this.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/graph.h"
#include "platform/net/ops/op.h"
#include "platform/net/plan.h"
#include "platform/net/resolve.h"

namespace platform::net {
namespace planning {

// A node to run, before it becomes a step.
struct Draft {
  int node = -1;
  OpKind kind = OpKind::kConv;
  std::vector<int> inputs;  // canonical values
  int output = -1;
  bool relu = false;
  float clipMin = -std::numeric_limits<float>::infinity();  // Clip; Conv: see Step::clipMax
  float clipMax = std::numeric_limits<float>::infinity();
  float alpha = 0;  // LeakyRelu
  bool sum = false;
  bool dead = false;  // absorbed by another
  std::vector<char> inPlace;
};

// The nodes to run as the passes rewrite them, and where each value is stored. Values are
// canonical (Resolved::same): a Cast of an activation is the activation itself.
struct Outline {
  std::vector<Draft> drafts;
  std::vector<int> producer;            // draft producing a canonical value
  std::vector<std::vector<int>> users;  // drafts reading a canonical value
  std::vector<int> store;               // the storage a value lives in
  std::vector<char> sumTarget;          // storages a convolution adds into
  std::vector<int> parent;              // the Concat storage a storage lives in, or -1
  std::vector<int64_t> channel;         // its first channel there
  int output = -1;                      // the canonical output
};

Outline outline(const Graph& graph, const Resolved& resolved);
void fuse(Outline* outline);
// `block`: the channels per block of the activation layout (1: plain).
void placeConcats(const Resolved& resolved, int block, Outline* outline);

// Whether a tensor of `dims` is stored channel-blocked.
inline bool blocked(const std::vector<int64_t>& dims, int block) {
  return block > 1 && dims.size() == 4 && dims[1] % block == 0;
}

// A region of the workspace, or the caller's input.
struct Buffer {
  std::size_t bytes = 0;
  std::size_t offset = 0;
  bool external = false;
};

// A tensor in one layout at one place.
struct View {
  int buffer = -1;
  std::size_t byteOffset = 0;
  dnnl::memory::desc desc;
  dnnl::memory mem;
};

struct Exec {
  OpKind kind = OpKind::kConv;
  std::string where;
  std::unique_ptr<Operator> op;  // null for a reorder
  dnnl::reorder reorder;
  std::vector<int> inputs;  // views
  int output = -1;          // view
  int scratch = -1;         // buffer for the operator's scratch memory, or -1
  std::string implementation;
  double milliseconds = 0;
  double firstMilliseconds = 0;
  double prepareMilliseconds = 0;
  std::vector<dnnl::memory> inputMemories;  // filled when the views are made
};

}  // namespace planning

struct Plan::Impl {
  std::array<int64_t, 4> inputDims{};
  std::vector<int64_t> outputDims;
  int threads = 1;
  Precision precision = Precision::kFloat32;
  bool profile = false;
  std::vector<std::shared_ptr<const Tensor>> constants;  // what the steps point into
  std::vector<planning::Buffer> buffers;
  std::vector<planning::View> views;
  std::vector<planning::Exec> execs;
  int inputView = -1;
  int outputView = -1;
  std::size_t total = 0;
  int runs = 0;
  bool readsModelBytes = false;  // a step reads weights in the model's bytes (Operator)
  dnnl::stream stream;
  dnnl::memory userOutput;
  dnnl::reorder outputCopy;  // when the output is not stored plain
};

namespace planning {

// Fills `plan`'s buffers, views and steps (execs), and its input, output and output copy;
// false with a message when a step has no implementation.
bool lower(const Graph& graph, const Resolved& resolved, const Outline& outline,
           const PlanSettings& settings, int block, WeightCache* weights, Plan::Impl* plan,
           std::string* error);

}  // namespace planning
}  // namespace platform::net
