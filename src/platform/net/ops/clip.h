#pragma once

// Clip on the activations in whichever layout they are stored (every value is held to the
// bounds on its own, so the layout does not matter), in pieces on the work pool. A Clip from 0
// after a convolution is fused into it instead (a bounded ReLU, such as ReLU6).

#include <memory>

#include "platform/net/ops/op.h"

namespace platform::net::clip {

std::unique_ptr<Operator> makeClip();

}  // namespace platform::net::clip
