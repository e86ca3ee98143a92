#include "platform/segmentation/second_look.h"

#include <algorithm>
#include <vector>

#include "platform/host/work_pool.h"

namespace platform {
namespace {

// Where working pixel i of `from` samples along an axis of `to` pixels: the two pixels either
// side and the weight of the second.
struct Tap {
  int first = 0;
  int second = 0;
  float weight = 0;
};

std::vector<Tap> tapsAlong(int from, int to) {
  std::vector<Tap> taps(static_cast<std::size_t>(std::max(from, 0)));
  const double scale = static_cast<double>(to) / from;
  for (int i = 0; i < from; ++i) {
    const double at = std::clamp((i + 0.5) * scale - 0.5, 0.0, to - 1.0);
    Tap& t = taps[static_cast<std::size_t>(i)];
    t.first = static_cast<int>(at);
    t.second = std::min(t.first + 1, to - 1);
    t.weight = static_cast<float>(at - t.first);
  }
  return taps;
}

// How far a pixel's value moves from the lower of the two looks towards the higher: not at all
// while the higher is below kLookSureLow, wholly from kLookSureHigh on.
float sureShare(float higher) {
  return std::clamp((higher - kLookSureLow) / (kLookSureHigh - kLookSureLow), 0.0f, 1.0f);
}

}  // namespace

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
  return unsure > 0 &&
         static_cast<double>(unsure) >= kSecondLookUnsure * static_cast<double>(subject);
}

void combineWithSecondLook(float* matte, int width, int height, const float* other, int otherWidth,
                           int otherHeight) {
  if (width <= 0 || height <= 0 || otherWidth <= 0 || otherHeight <= 0) return;
  const std::vector<Tap> xs = tapsAlong(width, otherWidth);
  const std::vector<Tap> ys = tapsAlong(height, otherHeight);
  const auto ow = static_cast<std::size_t>(otherWidth);
  host::forEachRange(
      static_cast<std::size_t>(height), 16, 0, [&](std::size_t first, std::size_t last, int) {
        for (std::size_t y = first; y < last; ++y) {
          const Tap& ty = ys[y];
          const float* r0 = other + static_cast<std::size_t>(ty.first) * ow;
          const float* r1 = other + static_cast<std::size_t>(ty.second) * ow;
          float* out = matte + y * static_cast<std::size_t>(width);
          for (std::size_t x = 0; x < xs.size(); ++x) {
            const Tap& tx = xs[x];
            const float top = r0[tx.first] + tx.weight * (r0[tx.second] - r0[tx.first]);
            const float bottom = r1[tx.first] + tx.weight * (r1[tx.second] - r1[tx.first]);
            const float o = top + ty.weight * (bottom - top);
            const float lo = std::min(out[x], o), hi = std::max(out[x], o);
            out[x] = lo + sureShare(hi) * (hi - lo);
          }
        }
      });
}

}  // namespace platform
