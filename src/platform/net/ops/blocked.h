#pragma once

// Operators written here for the two layouts the plan stores activations in: plain nchw and
// channel-blocked nChw8c / nChw16c, both seen as planes of H × W pixels of L lanes (L = 1, 8
// or 16 channels). Each step runs in pieces (planes × bands of rows, or ranges of elements) on
// the work pool: oneDNN's OpenMP build would divide each primitive statically among a team
// whose slowest thread every step waits for. Max pooling and half-pixel resizing are plain
// loops over the lanes; the element-wise operators are oneDNN's, run on ranges of elements.
// Activations may be float32 or bfloat16 (a bfloat16 plan's); each step reads and writes one
// type, and computes in single precision.

#include <memory>

#include "platform/net/ops/op.h"

namespace platform::net::blocked {

std::unique_ptr<Operator> makeMaxPool();
std::unique_ptr<Operator> makeResize();
std::unique_ptr<Operator> makeConcat();
std::unique_ptr<Operator> makeAdd();
std::unique_ptr<Operator> makeRelu();
std::unique_ptr<Operator> makeSigmoid();

// The lanes of `desc` for a tensor of `dims` (N, C, H, W): 1 for plain nchw, 8 or 16 for
// nChw8c / nChw16c with C a multiple of the block, of float32 or bfloat16; 0 for anything else.
int lanesOf(const dnnl::memory::desc& desc, const std::vector<int64_t>& dims);
dnnl::memory::desc laneDesc(const std::vector<int64_t>& dims, int lanes,
                            dnnl::memory::data_type type = dnnl::memory::data_type::f32);

}  // namespace platform::net::blocked
