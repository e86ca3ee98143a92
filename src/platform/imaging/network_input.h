// The picture as the network sees it: the working sizes, the backdrop a picture with
// transparency is seen over, and the scaling of the picture into the network's planar floats.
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

// What the network sees of a picture with its own transparency: the picture over a flat backdrop,
// each pixel that is at least kSeenOpaque opaque in its own colour and a fainter one faded
// towards the backdrop in proportion to its alpha. So a faint part of the picture (a half at 30 %
// opacity, the soft edge of a cut-out) shows the network its subject as it is, and only what is
// nearly transparent fades out. The backdrop is the one of white, mid-grey and black that fewest
// of the picture's visible pixels come close to, so that a white subject is not seen over white.
inline constexpr float kSeenOpaque = 0.25f;

struct Backdrop {
  std::uint8_t rgb[3] = {255, 255, 255};
};

// The backdrop for `picture` (white for a picture without transparency, where it never shows).
Backdrop backdropFor(const DecodedPicture& picture);

// One channel of a pixel as the network sees it: `value` with alpha `alpha` over `backdrop`.
inline float seenValue(std::uint8_t value, std::uint8_t alpha, std::uint8_t backdrop) {
  constexpr float kFull = 255.0f * kSeenOpaque;
  const float shown = alpha >= kFull ? 1.0f : static_cast<float>(alpha) / kFull;
  return static_cast<float>(backdrop) +
         (static_cast<float>(value) - static_cast<float>(backdrop)) * shown;
}

// The network's input: planar R, G, B floats, each 8-bit value normalised (network_values.h).
struct NetworkInput {
  WorkingSize size;
  std::vector<float> planes;  // 3 × size.height × size.width
};

// The picture scaled to the working size workingSizeFor(width, height), or to `size`, each axis
// on its own with a Lanczos 3 filter widened by the reduction (antialiased), pixel centres
// aligned: picture point x lands on x × size.width / width. A picture with transparency is seen
// over its backdrop (seenValue).
bool makeNetworkInput(const DecodedPicture& picture, NetworkInput* input, std::string* error);
bool makeNetworkInput(const DecodedPicture& picture, WorkingSize size, NetworkInput* input,
                      std::string* error);

// The picture scaled to `size` into `input` and to `other` into `otherInput`, each exactly as
// makeNetworkInput scales it; sizes of one width (a wide picture's own proportions and its
// square) share the filtering along x, the larger part of the work.
bool makeNetworkInputs(const DecodedPicture& picture, WorkingSize size, NetworkInput* input,
                       WorkingSize other, NetworkInput* otherInput, std::string* error);

// The network's input at `size` made from another of its inputs, `from`, rather than from the
// picture: `from` scaled again as makeNetworkInput scales a picture. A smaller input costs a few
// milliseconds this way instead of another pass over a large picture.
bool rescaleNetworkInput(const NetworkInput& from, WorkingSize size, NetworkInput* input,
                         std::string* error);

// The input's pixels as RGB8, 3 bytes per pixel, row-major: the picture as the network saw it.
std::vector<std::uint8_t> inputPixels(const NetworkInput& input);

}  // namespace platform
