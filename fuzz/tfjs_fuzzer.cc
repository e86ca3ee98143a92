// A TensorFlow.js graph model through the reader the person detector's load uses: the input is
// the JSON text, a NUL byte, then the weights file's bytes; the output asked for is the node
// named "s". A graph or a one-line error; the graph is not run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/host/cpus.h"
#include "platform/net/tfjs_reader.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::host::setThreadBudget(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto* text = reinterpret_cast<const char*>(data);
  const auto* nul = static_cast<const char*>(std::memchr(text, 0, size));
  const std::size_t jsonBytes = nul ? static_cast<std::size_t>(nul - text) : size;
  const std::uint8_t* weights = nul ? data + jsonBytes + 1 : data + size;
  const std::size_t weightBytes = nul ? size - jsonBytes - 1 : 0;
  platform::net::TfjsModel model;
  std::string error;
  const bool read = platform::net::readTfjs(std::string_view(text, jsonBytes), weights, weightBytes,
                                            {"s"}, &model, &error);
  // A refusal says why, on one line.
  if (!read && (error.empty() || error.find('\n') != std::string::npos)) {
    std::fprintf(stderr, "refused without a one-line reason: \"%s\"\n", error.c_str());
    std::abort();
  }
  return 0;
}
