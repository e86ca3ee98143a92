#pragma once

// The meaning of each operator, as plain loops over float32 tensors held densely in nchw
// order: the oracle the faster implementations are tested against, and the last resort of a
// plan (reference_operators.h makes plan operators of them). Slow; not meant for a whole
// network at full size.

#include <cstdint>
#include <vector>

#include "platform/net/graph.h"

namespace platform::net::reference {

// A tensor held densely in nchw order.
template <typename T>
struct NchwView {
  T* data = nullptr;
  int64_t n = 0, c = 0, h = 0, w = 0;

  int64_t count() const { return n * c * h * w; }
};
using Input = NchwView<const float>;
using Output = NchwView<float>;

// `weights` (O × C / group × kH × kW) and `bias` (O floats, or null) as the graph holds them;
// the channels in `group` groups, output channel o reading the inputs of group o / (O / group);
// the ReLU when `relu`, bounded above by `reluMax`; then `residual`, of y's shape, added unless
// null. `residual` may be y's own memory.
void conv(Input x, const Tensor& weights, const Tensor* bias, const Window& window, int64_t group,
          bool relu, float reluMax, const float* residual, Output y);
void maxPool(Input x, const Window& window, Output y);
// Linear interpolation with half-pixel centres to y's height and width.
void resize(Input x, Output y);
// Joins `parts` along the channels. A part with `inPlace` set is already in its place in y.
void concat(const std::vector<Input>& parts, const std::vector<char>& inPlace, Output y);
void add(Input a, Input b, Output y);
void relu(Input x, Output y);
// x where it is positive, alpha × x elsewhere.
void leakyRelu(Input x, float alpha, Output y);
void sigmoid(Input x, Output y);
// Every value held to [low, high].
void clip(Input x, float low, float high, Output y);

}  // namespace platform::net::reference
