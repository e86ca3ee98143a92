#pragma once

// Reads a TensorFlow.js graph model (the converter's JSON topology and its weights file) into a
// Graph the runner plans, checking everything it reads: an operator, attribute or data type it
// does not know, a count, shape or byte length that does not add up, and a truncated or
// malformed file give a one-line message rather than a crash.
//
// Only the part of the graph that leads to the tensors asked for is read, so that a model's
// decoding tail (peak finding, top-k, gathering) can be left to code of its own. TensorFlow's
// NHWC becomes the runner's NCHW: weights are reordered (HWIO to OIHW, a depthwise filter to a
// grouped one), channels stay in their order. Float16-quantized weights are widened once.
//
// Read: Placeholder, Cast and constant Sub, Mul, RealDiv, AddV2 on the input (a normalisation,
// returned beside the graph for the caller to apply when it makes the input), _FusedConv2D and
// FusedDepthwiseConv2dNative (with BiasAdd, and Relu or Relu6), DepthwiseConv2dNative, AddV2,
// ResizeBilinear by a whole factor (half-pixel centres), Relu, Relu6, Sigmoid, Identity.
//
// The two files are read and checked in tfjs_graph.h, the operators converted in
// tfjs_conversion.h; here the JSON is parsed and the two steps run in turn.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/graph.h"

namespace platform::net {

inline constexpr std::size_t kMaxTfjsGraphBytes = std::size_t{64} << 20;

// SAME padding at a stride depends on the size of the tensor it pads; the reader turns it into
// fixed pads for inputs whose height and width are multiples of this (as Network::run requires),
// and refuses a graph whose strides would need larger multiples.
inline constexpr int64_t kTfjsSizeMultiple = 32;

struct TfjsModel {
  // The input is NCHW float32 (1 × 3 × height × width); the output joins the tensors asked for
  // along the channels, in the order asked for.
  std::unique_ptr<Graph> graph;
  // What the graph does to its input before its first operator: value v of channel c becomes
  // v × inputScale[c] + inputOffset[c]. The caller applies it when it makes the input.
  std::array<float, 3> inputScale{1, 1, 1};
  std::array<float, 3> inputOffset{0, 0, 0};
};

// `json`: the model's JSON text; `weights`: its one weights file. `outputs`: the names of the
// nodes whose tensors the graph's output joins. False plus a message on failure.
bool readTfjs(std::string_view json, const void* weights, std::size_t weightBytes,
              const std::vector<std::string>& outputs, TfjsModel* model, std::string* error);

}  // namespace platform::net
