#pragma once

#include <cstdint>
#include <vector>

#include "platform/error.h"
#include "platform/picture.h"
#include "platform/segmentation.h"

namespace platform {

// The network's input: planar R, G, B floats, each (v - 128) / 256 of an 8-bit value.
struct NetworkInput {
  WorkingSize size;
  std::vector<float> planes;  // 3 × size.height × size.width
};

// The picture scaled to the working size workingSizeFor(width, height), or to `size`, each axis
// on its own with a Lanczos 3 filter widened by the reduction (antialiased), pixel centres
// aligned: picture point x lands on x × size.width / width. Transparent parts are seen over
// white.
bool makeNetworkInput(const DecodedPicture& picture, NetworkInput* input, Error* error);
bool makeNetworkInput(const DecodedPicture& picture, WorkingSize size, NetworkInput* input,
                      Error* error);

// The input's pixels as RGB8, 3 bytes per pixel, row-major: the picture as the network saw it.
std::vector<std::uint8_t> inputPixels(const NetworkInput& input);

}  // namespace platform
