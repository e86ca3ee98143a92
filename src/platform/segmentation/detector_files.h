#pragma once

// A detector's installed TensorFlow.js graph: its two files (the topology and the weights)
// mapped, checked byte for byte (each file's size and CRC-32 against the installed ones) and
// read into the network runner, up to the tensors the detector decodes itself. A missing or
// damaged file is what a missing or damaged foreground model is.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/segmentation/model_location.h"

namespace platform {

namespace net {
class Network;
}

// What a detector's network takes of a picture's RGB8 pixels: its channel c is the picture's
// channel order[c], each value v made v × scale[c] + offset[c].
struct DetectorInput {
  std::array<std::size_t, 3> order{0, 1, 2};
  std::array<float, 3> scale{1, 1, 1}, offset{0, 0, 0};
};

struct DetectorNetwork {
  std::unique_ptr<net::Network> network;
  DetectorInput input;  // the graph's normalisation of its input (tfjs_reader.h)
};

// Reads, checks and loads the graph up to `outputs` (net::readTfjs); false plus the reason,
// naming the file, when a file is missing, damaged or not that graph.
bool loadDetectorGraph(const InstalledFile& graph, const InstalledFile& weights,
                       const std::vector<std::string>& outputs, DetectorNetwork* loaded,
                       std::string* reason);

// The network run on `rgb` (RGB8, 3 bytes a pixel, row-major, width × height, both multiples of
// 32) as `input` says; its output tensor into `heads`, checked to be `channels` planes of
// height / cell × width / cell. False plus the reason when it cannot run or gives another shape.
bool runDetectorNetwork(net::Network& network, const DetectorInput& input, const std::uint8_t* rgb,
                        int width, int height, int channels, int cell, std::vector<float>* heads,
                        std::string* reason);

}  // namespace platform
