#pragma once

// Reads an ONNX model into a Graph, checking everything it reads: an operator, attribute or
// data type the runner does not support, and a truncated or corrupt file, give a message
// rather than a crash. Float16 tensors are widened to float32 here, once.

#include <cstddef>
#include <memory>
#include <string>

#include "platform/net/graph.h"

namespace platform::net {

inline constexpr std::size_t kMaxModelBytes = std::size_t{2047} << 20;  // protobuf's own limit

std::unique_ptr<Graph> readOnnx(const void* data, std::size_t size, std::string* error);
std::unique_ptr<Graph> readOnnxFile(const std::string& path, std::string* error);

}  // namespace platform::net
