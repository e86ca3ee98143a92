#pragma once

#include <cstdint>
#include <vector>

#include "platform/imaging/picture.h"

namespace platform {

// The side of the square the model was trained on. The network sees the picture squashed to this
// square, and, for a second look, at its own proportions with this as its long side
// (workingSizeFor, the one place that decides), which is also the working size of the masked
// picture.
inline constexpr int kWorkingSide = 1024;

struct WorkingSize {
  int width = 0;
  int height = 0;
};

// The picture at its own proportions, the long side kWorkingSide (aspectPreservingSize).
WorkingSize workingSizeFor(std::size_t pictureWidth, std::size_t pictureHeight);

// The picture's aspect ratio with the long side `longSide`; both sides multiples of 32 and at
// least 32.
WorkingSize aspectPreservingSize(std::size_t pictureWidth, std::size_t pictureHeight, int longSide);

// The network's input: planar R, G, B floats, each (v - 128) / 256 of an 8-bit value.
struct NetworkInput {
  WorkingSize size;
  std::vector<float> planes;  // 3 × size.height × size.width
};

// The picture scaled to the working size workingSizeFor(width, height), or to `size`, each axis
// on its own with a Lanczos 3 filter widened by the reduction (antialiased), pixel centres
// aligned: picture point x lands on x × size.width / width. Transparent parts are seen over
// white.
bool makeNetworkInput(const DecodedPicture& picture, NetworkInput* input, std::string* error);
bool makeNetworkInput(const DecodedPicture& picture, WorkingSize size, NetworkInput* input,
                      std::string* error);

// The input's pixels as RGB8, 3 bytes per pixel, row-major: the picture as the network saw it.
std::vector<std::uint8_t> inputPixels(const NetworkInput& input);

}  // namespace platform
