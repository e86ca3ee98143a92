#pragma once

// Convolutions on the hand-written kernels of platform/net/winograd: Winograd F(4×4, 3×3) for
// 3×3 stride-1 layers, and the direct single-channel head. They take the layers where they
// are faster than oneDNN (see prepare() in winograd_conv.cc) and leave the others to it.

#include <memory>

#include "platform/net/ops/op.h"

namespace platform::net::winograd_conv {

std::unique_ptr<Operator> makeConv();

}  // namespace platform::net::winograd_conv
