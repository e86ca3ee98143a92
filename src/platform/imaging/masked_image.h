#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/imaging/network_input.h"
#include "platform/imaging/picture.h"

namespace platform {

// What the masked picture is made from: at the working size, the alpha as a local linear
// function of the picture's colour (guidedAlphaModel, 4 floats per working pixel); at
// `colourSize`, the subject's and the background's estimated colours (estimateForeground, RGB
// in [0, 1], 3 floats per pixel). Both cover the whole picture, pixel centres aligned.
struct MaskedPicturePlan {
  WorkingSize size;
  std::vector<float> alphaModel;
  WorkingSize colourSize;
  std::vector<float> foreground;
  std::vector<float> background;
};

// The colours are estimated at half the working size (a colour varies slowly along a subject;
// the full-size adjustment of subjectColour gives each pixel its own).
inline constexpr int kColourReduction = 2;

// The plan for `weights` (one per working pixel, in [0, 1]) over `guide`, the picture as the
// network saw it (RGB8, 3 bytes per working pixel).
MaskedPicturePlan planMaskedPicture(const std::uint8_t* guide, const float* weights,
                                    WorkingSize size);

// The full-frame cut-out of `picture`: RGBA8 at the picture's size. Each pixel's alpha is the
// plan's model, its coefficients scaled up bilinearly, at the pixel's own colour, times the
// picture's own alpha. Its colour is 0 where the alpha is 0, the picture's own where the model
// gives 1, and the subject's colour in between: the plan's estimates, scaled up alike, adjusted
// to mix with the background's to the pixel's colour (subjectColour). Working pixel (i, j)
// covers the picture between its centres, as in the scaling down for the network: picture x
// maps to working x' = (x + 0.5) × workingWidth / width - 0.5. Written to `out`, rows
// `bytesPerRow` apart, which holds only zeros on entry; false plus a reason when the plan does
// not fit the picture or the memory cannot be had.
bool composeMaskedPicture(const DecodedPicture& picture, const MaskedPicturePlan& plan,
                          std::uint8_t* out, std::size_t bytesPerRow, std::string* error);

}  // namespace platform
