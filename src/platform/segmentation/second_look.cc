/*
 * Decides whether a matte needs a second network run, sizes the square for it and blends the two
 * results. Two tests stand apart: one looks at the picture's proportions, the other at the
 * finished first matte. The side is computed from the pixels the first look left over, and the
 * blend then samples the second matte at each pixel of the first and overwrites the first in
 * place.
 */
#include "platform/segmentation/second_look.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/host/linear_taps.h"
#include "platform/host/work_pool.h"

namespace platform {
namespace {

// How far a pixel's value moves from the lower of the two looks towards the higher: not at all
// while the higher is below kLookSureLow, wholly from kLookSureHigh on.
float sureShare(float higher) {
  // Linear between the two limits: a higher value of 0.35 gives (0.35 - 0.2) / 0.3 = 0.5.
  return std::clamp((higher - kLookSureLow) / (kLookSureHigh - kLookSureLow), 0.0f, 1.0f);
}

// How far the first look's value `first` moves towards the square's `square`, as above.
float combined(float first, float square) {
  // With first 0.35 and square 0.05 the share is 0.5, so the result is 0.05 + 0.5 × 0.3 = 0.2.
  if (square <= first) return square + sureShare(first) * (first - square);
  const float present = std::min(first / kLookPresent, 1.0f);
  return first + sureShare(square) * present * (square - first);
}

}  // namespace

int secondLookSide(int firstWidth, int firstHeight, int side) {
  if (firstWidth <= 0 || firstHeight <= 0 || side <= 0) return 0;
  // Multiplied as doubles, since the products could overflow an int. For side 1024 and a first
  // look of 1024 × 672, 360448 pixels are left; the root is 600, which rounds down to 576.
  const double left =
      static_cast<double>(side) * side - static_cast<double>(firstWidth) * firstHeight;
  if (left <= 0) return 0;
  const int square = static_cast<int>(std::sqrt(left)) / 32 * 32;
  return square >= kSmallestSecondLook ? square : 0;
}

bool proportionsAllowSecondLook(std::size_t width, std::size_t height) {
  const auto longer = static_cast<double>(std::max(width, height));
  const auto shorter = static_cast<double>(std::min(width, height));
  return shorter > 0 && longer >= kSecondLookProportions * shorter;
}

bool needsSecondLook(const float* matte, std::size_t count) {
  std::size_t unsure = 0, subject = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const float v = matte[i];
    unsure += v > kUnsureLow && v < kUnsureHigh;
    subject += v > 0.5f;
  }
  // A value of 0.6 counts as both unsure and subject. Without the first condition an empty or
  // all-zero matte would pass as 0 >= 0.
  return unsure > 0 &&
         static_cast<double>(unsure) >= kSecondLookUnsure * static_cast<double>(subject);
}

void combineWithSecondLook(float* matte, int width, int height, const float* other, int otherWidth,
                           int otherHeight) {
  if (width <= 0 || height <= 0 || otherWidth <= 0 || otherHeight <= 0) return;
  const std::vector<host::LinearTap> xs =
      host::linearTaps(static_cast<std::size_t>(width), static_cast<std::size_t>(otherWidth));
  const std::vector<host::LinearTap> ys =
      host::linearTaps(static_cast<std::size_t>(height), static_cast<std::size_t>(otherHeight));
  const auto ow = static_cast<std::size_t>(otherWidth);
  // Each range writes its own rows of the matte and reads shared data that stays unchanged, so
  // ranges can run side by side.
  host::forEachRange(static_cast<std::size_t>(height), 16, 0,
                     [&](std::size_t first, std::size_t last, int) {
                       for (std::size_t y = first; y < last; ++y) {
                         const host::LinearTap& ty = ys[y];
                         const float* r0 = other + ty.low * ow;
                         const float* r1 = other + ty.high * ow;
                         float* out = matte + y * static_cast<std::size_t>(width);
                         for (std::size_t x = 0; x < xs.size(); ++x) {
                           const host::LinearTap& tx = xs[x];
                           const float top = r0[tx.low] + tx.t * (r0[tx.high] - r0[tx.low]);
                           const float bottom = r1[tx.low] + tx.t * (r1[tx.high] - r1[tx.low]);
                           const float o = top + ty.t * (bottom - top);
                           out[x] = combined(out[x], o);
                         }
                       }
                     });
}

}  // namespace platform
