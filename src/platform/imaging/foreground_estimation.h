// The subject's own colours where the matte is soft: the subject's and the background's colours
// estimated at the working size, known colours spread to all, and the full-size adjustment that
// makes each pixel's subject colour mix back to the pixel's colour.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/imaging/network_input.h"

namespace platform {

// A partly transparent pixel's colour is a mix of the subject's and the background's. Its
// subject colour F and background colour B, estimated at the working size from the picture as
// the network saw it and the alpha there, by multi-level foreground estimation (Germer, Uelwer,
// Conrad and Harmeling, 2020): alpha·F + (1 - alpha)·B should give the colour, and F and B vary
// little between neighbours except where the alpha changes. Solved coarse to fine, from 1 × 1
// up to the working size, with a few sweeps at each size.
inline constexpr float kForegroundRegularisation = 1e-5f;
inline constexpr int kForegroundCoarseSweeps = 10;  // at sizes up to 32 × 32
inline constexpr int kForegroundFineSweeps = 2;

struct ForegroundEstimate {
  std::vector<float> foreground;  // RGB in [0, 1], 3 per working pixel
  std::vector<float> background;
};

// `guide`: RGB8, 3 bytes per working pixel; `alpha`: one value in [0, 1] per working pixel.
ForegroundEstimate estimateForeground(const std::uint8_t* guide, const float* alpha,
                                      WorkingSize size);

// Colours known at some pixels spread to all (pull-push): `sums` holds, per pixel, the sum of
// the colours known there (3 floats) weighted by `weights` (their sum, one float). Each pixel
// gets the mean of the known colours around it, from the smallest neighbourhood that holds
// enough: mostly its own where a known pixel's worth is there, else from wider and wider ones.
// RGB in [0, 1], 3 per pixel; 0 everywhere when no colour is known anywhere.
std::vector<float> spreadColours(const std::vector<float>& sums, const std::vector<float>& weights,
                                 WorkingSize size);

// The subject's colour at one full-size pixel, channel by channel: given the estimates f and b
// for its place and its alpha a, the least change to them that mixes to the pixel's colour c
// exactly, f + a (c - a f - (1 - a) b) / (a² + (1 - a)²). Where a is small the pixel is mostly
// background and f hardly moves; where it is near 1 the pixel is mostly its own colour.
inline float subjectColour(float c, float a, float f, float b) {
  const float residual = c - a * f - (1.0f - a) * b;
  return f + a * residual / (a * a + (1.0f - a) * (1.0f - a));
}

}  // namespace platform
