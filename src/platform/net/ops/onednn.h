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
std::unique_ptr<Operator> makeLeakyRelu();
std::unique_ptr<Operator> makeSigmoid();

// The ReLU of a convolution step with step.relu, bounded above where step.clipMax is finite, as
// oneDNN's post-op.
void appendRelu(const Step& step, dnnl::post_ops* ops);

}  // namespace platform::net::onednn
