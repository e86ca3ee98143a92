// The masked picture: the plan made at the working size from the picture as the network saw it
// and the selected subjects' weights, and the full-size RGBA cut-out composed from that plan.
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
// in [0, 1], 3 floats per pixel), and the colours of the subject and of the background nearby
// (those of the pixels whose alpha is sure, spread to all by spreadColours). All cover the whole
// picture, pixel centres aligned.
struct MaskedPicturePlan {
  WorkingSize size;
  std::vector<float> alphaModel;
  WorkingSize colourSize;
  std::vector<float> foreground;
  std::vector<float> background;
  std::vector<float> nearSubject;
  std::vector<float> nearBackground;
};

// The colours are estimated at half the working size (a colour varies slowly along a subject;
// the full-size adjustment of subjectColour gives each pixel its own).
inline constexpr int kColourReduction = 2;

// For the nearby colours, a working pixel is subject from an alpha of kSureSubject (wholly from
// kSureSubject + kSureRamp), background up to 1 - kSureSubject (wholly below 1 - kSureSubject -
// kSureRamp).
inline constexpr float kSureSubject = 0.9f;
inline constexpr float kSureRamp = 0.08f;

// Where the picture is finer than the working grid, structure narrower than a working pixel (a
// whisker, a hair's end, the dark gaps between them) is lost to the guided model: over a band
// of fur it gives one alpha to the strands and the background between them, and the subject's
// colour that mixes to a background pixel's colour there is the background's. There the colour
// line decides instead: a pixel's alpha is where its colour lies between the subject's and the
// background's nearby colours, as far as those are apart (from kLineSeparation, fully from
// kLineSeparation + kLineSeparationRange) and the pixel's colour is near the line between them
// (fully within kLineOffLine, not at all beyond kLineOffLine + kLineOffLineRange), and as far as
// the model gives the two colours nearly the same alpha (none where their alphas differ by
// kLineModelApart: there the model follows the picture's edges already). It adds alpha only
// where the model gives some (fully from kLineAdds). It has no share while the working grid is
// as fine as the picture, and all of it from kLineFineness picture pixels to a working one.
inline constexpr float kLineSeparation = 0.15f;
inline constexpr float kLineSeparationRange = 0.2f;
inline constexpr float kLineOffLine = 0.04f;
inline constexpr float kLineOffLineRange = 0.08f;
inline constexpr float kLineAdds = 0.05f;
inline constexpr float kLineModelApart = 0.5f;
inline constexpr float kLineFineness = 2.0f;

// The plan for `weights` (one per working pixel, in [0, 1]) over `guide`, the picture as the
// network saw it (RGB8, 3 bytes per working pixel).
MaskedPicturePlan planMaskedPicture(const std::uint8_t* guide, const float* weights,
                                    WorkingSize size);

// The full-frame cut-out of `picture`: RGBA8 at the picture's size. Each pixel's alpha is the
// plan's model, its coefficients scaled up bilinearly, at the pixel's own colour, times the
// picture's own alpha, where the picture is finer than the working grid decided in part by the
// colour line (above). Its colour is 0 where the alpha is 0, the picture's own where it is 1, and
// the subject's colour in between: the plan's estimates, scaled up alike, adjusted to mix with
// the background's to the pixel's colour (subjectColour). Working pixel (i, j)
// covers the picture between its centres, as in the scaling down for the network: picture x
// maps to working x' = (x + 0.5) × workingWidth / width - 0.5. Written to `out`, rows
// `bytesPerRow` apart, which holds only zeros on entry; false plus a reason when the plan does
// not fit the picture or the memory cannot be had.
bool composeMaskedPicture(const DecodedPicture& picture, const MaskedPicturePlan& plan,
                          std::uint8_t* out, std::size_t bytesPerRow, std::string* error);

}  // namespace platform
