#pragma once

// Plain loops over nchw float32 tensors: the meaning of each operator, for tests and as the
// last resort. Slow; not meant for a whole network.

#include <memory>

#include "platform/net/ops/op.h"

namespace platform::net::reference {

std::unique_ptr<Operator> makeConv();
std::unique_ptr<Operator> makeMaxPool();
std::unique_ptr<Operator> makeResize();
std::unique_ptr<Operator> makeConcat();
std::unique_ptr<Operator> makeAdd();
std::unique_ptr<Operator> makeRelu();
std::unique_ptr<Operator> makeSigmoid();

}  // namespace platform::net::reference
