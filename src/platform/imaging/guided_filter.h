// The guided filter that carries the matte from the working size to the picture's own pixels
// (masked_image.h), and its settings.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/imaging/network_input.h"

namespace platform {

// The alpha as a local linear function of the picture's colour, so that scaled up to a large
// picture its edge follows the picture's edges rather than the working grid: the colour guided
// filter (He, Sun and Tang) with its coefficients found at the working size, from the picture
// as the network saw it, and applied to the picture's own pixels (He and Sun's fast guided
// filter). For working pixel p the model is four numbers, a (3) and b, and the alpha of a colour
// rgb in [0, 1] there is clamp(a · rgb + b, 0, 1).
//
// The filter's window is (2 kGuidedRadius + 1)² working pixels; kGuidedEpsilon is the variance of
// colour (in [0, 1]²) below which a window counts as flat and the matte is only smoothed there.
// The model is scaled so that the filter's faint ringing, below kGuidedFloor or above
// 1 - kGuidedFloor, comes out as exactly 0 or 1.
inline constexpr int kGuidedRadius = 3;
inline constexpr float kGuidedEpsilon = 1e-4f;
inline constexpr float kGuidedFloor = 0.02f;

// `guide`: RGB8, 3 bytes per working pixel, row-major; `matte`: one value per working pixel.
// Returns 4 floats per working pixel (a_r, a_g, a_b, b).
std::vector<float> guidedAlphaModel(const std::uint8_t* guide, const float* matte,
                                    WorkingSize size);

// The model's alpha for one colour (bytes).
inline float modelAlpha(const float* model, const std::uint8_t* rgb) {
  constexpr float kScale = 1.0f / 255.0f;
  const float v = model[0] * (rgb[0] * kScale) + model[1] * (rgb[1] * kScale) +
                  model[2] * (rgb[2] * kScale) + model[3];
  return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;  // 0 for a value that is no number
}

}  // namespace platform
