#pragma once

// The reference functions (reference.h) as operators of a plan: they ask for their inputs and
// output in plain nchw and see the plan's memory through tensor views.

#include <memory>

#include "platform/net/ops/op.h"

namespace platform::net::reference {

std::unique_ptr<Operator> makeConv();
std::unique_ptr<Operator> makeMaxPool();
std::unique_ptr<Operator> makeResize();
std::unique_ptr<Operator> makeConcat();
std::unique_ptr<Operator> makeAdd();
std::unique_ptr<Operator> makeRelu();
std::unique_ptr<Operator> makeLeakyRelu();
std::unique_ptr<Operator> makeSigmoid();
std::unique_ptr<Operator> makeClip();

}  // namespace platform::net::reference
