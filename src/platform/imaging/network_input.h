#pragma once

#include <cstdint>
#include <vector>

#include "platform/imaging/picture.h"

namespace platform {

// The side of the square the model was trained on. The network first sees the picture at its
// own proportions with this as its long side (workingSizeFor, the one place that decides), which
// costs less than the square for any picture that is not square and on most photos is seen
// better; a second look, when it takes one, sees it squashed to a smaller square.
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

// The network's input at `size` made from another of its inputs, `from`, rather than from the
// picture: `from` scaled again as makeNetworkInput scales a picture. A second look at a smaller
// size costs a few milliseconds this way instead of another pass over a large picture.
bool rescaleNetworkInput(const NetworkInput& from, WorkingSize size, NetworkInput* input,
                         std::string* error);

// The input's pixels as RGB8, 3 bytes per pixel, row-major: the picture as the network saw it.
std::vector<std::uint8_t> inputPixels(const NetworkInput& input);

}  // namespace platform
