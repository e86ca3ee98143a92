#pragma once

// The operators on oneDNN primitives, made once per plan.

#include <memory>

#include "platform/net/ops/op.h"

namespace platform::net::onednn {

std::unique_ptr<Operator> makeConv();
std::unique_ptr<Operator> makeMaxPool();
std::unique_ptr<Operator> makeResize();
std::unique_ptr<Operator> makeConcat();
std::unique_ptr<Operator> makeAdd();
std::unique_ptr<Operator> makeRelu();
std::unique_ptr<Operator> makeSigmoid();

}  // namespace platform::net::onednn
