#pragma once

// Depthwise convolutions: a Conv whose groups are its channels, each output channel filtering
// its own input channel (as in MobileNet's blocks). oneDNN's grouped convolution, run on the
// work pool in pieces of whole channel blocks: for one image a run of blocks is one run of
// memory in the input, the weights and the output alike. Other grouped convolutions are left
// to the reference operator.

#include <memory>

#include "platform/net/ops/op.h"

namespace platform::net::depthwise {

std::unique_ptr<Operator> makeConv();

}  // namespace platform::net::depthwise
