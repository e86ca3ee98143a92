#pragma once

// A detector's installed TensorFlow.js graph: its two files (the topology and the weights)
// mapped, checked byte for byte (each file's size and CRC-32 against the installed ones) and
// read into the network runner, up to the tensors the detector decodes itself. A missing or
// damaged file is what a missing or damaged foreground model is.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "platform/segmentation/model_location.h"

namespace platform {

namespace net {
class Network;
}

struct DetectorNetwork {
  std::unique_ptr<net::Network> network;
  // The graph's normalisation of its input (tfjs_reader.h): v × scale[c] + offset[c].
  std::array<float, 3> scale{1, 1, 1}, offset{0, 0, 0};
};

// Reads, checks and loads the graph up to `outputs` (net::readTfjs); false plus the reason,
// naming the file, when a file is missing, damaged or not that graph.
bool loadDetectorGraph(const InstalledFile& graph, const InstalledFile& weights,
                       const std::vector<std::string>& outputs, DetectorNetwork* loaded,
                       std::string* reason);

}  // namespace platform
