#pragma once

// Reads an ONNX model into a Graph, checking everything it reads: an operator, attribute or
// data type the runner does not support, and a truncated or corrupt file, give a message
// rather than a crash. Float16 tensors are widened to float32 here, once, except the large
// weights of a model read in place (from a mapped file, or bytes with an owner): those stay
// float16 where the bytes are (Tensor::halves), checked finite, widened only on request.

#include <cstddef>
#include <memory>
#include <string>

#include "platform/net/graph.h"

namespace platform::net {

inline constexpr std::size_t kMaxModelBytes = std::size_t{2047} << 20;  // protobuf's own limit

// The graph copies what it keeps of `data`.
std::unique_ptr<Graph> readOnnx(const void* data, std::size_t size, std::string* error);
// The graph may refer to `data` and keeps `owner` (which holds it) alive.
std::unique_ptr<Graph> readOnnx(std::shared_ptr<const void> owner, const void* data,
                                std::size_t size, std::string* error);
// The file mapped, read in place.
std::unique_ptr<Graph> readOnnxFile(const std::string& path, std::string* error);

}  // namespace platform::net
