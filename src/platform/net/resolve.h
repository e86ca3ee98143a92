#pragma once

// A graph resolved for one input size: shape inference, and the folding of the shape
// arithmetic (Constant, Cast, Shape, Slice, Concat of constants) into constants, so that what
// is left to run are the operators on activations.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/graph.h"

namespace platform::net {

// The graph for one input size: every value's shape, the values known before running, and
// the nodes that have to run to produce the output.
struct Resolved {
  std::vector<std::vector<int64_t>> shapes;              // per value; empty if not needed
  std::vector<std::shared_ptr<const Tensor>> constants;  // per value; set if known
  std::vector<int> same;     // per value: the value holding the same data (a Cast), or itself
  std::vector<int> compute;  // node ids to run, in order: the computed kinds (operators.h) on
                             // float32 activations
};

// Resolves `graph` for an input of `dims` (N, C, H, W). Resize targets follow the tensors they
// are joined with (resize_targets.h), so that a fully convolutional network runs at any size.
bool resolve(const Graph& graph, const std::array<int64_t, 4>& dims, Resolved* out,
             std::string* error);

// Output size of a sliding window along one axis; 0 when the window does not fit.
int64_t windowOutput(int64_t in, int64_t kernel, int64_t stride, int64_t dilation, int64_t padBegin,
                     int64_t padEnd, bool ceil);

}  // namespace platform::net
