#pragma once

// Convolutions that multiply in bfloat16 and sum in single precision, on oneDNN's kernels for
// CPUs with AVX-512 BF16, for plans made in bfloat16 (PlanSettings::precision): the
// channel-blocked activations are stored as bfloat16, the weights are rounded to it once per
// process (kept in the plan's WeightCache, shared by every input size), and bias, ReLU and a
// fused Add are applied to the single-precision sums before the result is rounded. Each layer
// runs in pieces on the work pool, one group of output channels each, on one single-threaded
// primitive (oneDNN takes a band of rows only as a tensor of its own).

#include <memory>

#include "platform/net/ops/op.h"

namespace platform::net::bf16_conv {

std::unique_ptr<Operator> makeConv();

}  // namespace platform::net::bf16_conv
