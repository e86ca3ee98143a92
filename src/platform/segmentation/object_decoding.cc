/*
 * Turns raw head values into a short list of boxes in three passes. The first walks the cells of
 * each stride, takes the strongest class and, where its score passes, builds a box from the side
 * distributions. The second sorts by score and drops a box that overlaps a stronger one of its
 * class too much. The third removes the boxes that surround several others. Each pass needs the
 * finished list of the one before.
 */
#include "platform/segmentation/object_decoding.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace platform {
namespace {

float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

float overlap(const Detection& a, const Detection& b) {
  const float w = std::min(a.right, b.right) - std::max(a.left, b.left);
  const float h = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
  // Two negative extents would multiply to a positive area, so boxes apart on both axes must leave
  // here. An empty box leaves here too, before it could cause a division of 0 by 0.
  if (w <= 0 || h <= 0) return 0;
  const float inter = w * h;
  return inter / ((a.right - a.left) * (a.bottom - a.top) +
                  (b.right - b.left) * (b.bottom - b.top) - inter);
}

// Whether `outer` holds most of `inner` (kGroupShare of its area).
constexpr float kGroupShare = 0.8f;
// Measured against the inner box alone, unlike overlap: a small box inside a large one counts as
// held though their intersection over union is low.
bool holds(const Detection& outer, const Detection& inner) {
  const float w = std::min(outer.right, inner.right) - std::max(outer.left, inner.left);
  const float h = std::min(outer.bottom, inner.bottom) - std::max(outer.top, inner.top);
  const float area = (inner.right - inner.left) * (inner.bottom - inner.top);
  return w > 0 && h > 0 && w * h >= kGroupShare * area;
}

}  // namespace

bool standsApart(int category) {
  // COCO's classes: 1-8 vehicles, 13 a bench, 14-23 animals, 56 a chair, 57 a couch, 59 a bed.
  return (category >= 1 && category <= 8) || (category >= 13 && category <= 23) || category == 56 ||
         category == 57 || category == 59;
}

std::vector<Detection> decodeObjects(const float* heads, int height, int width, float minScore) {
  std::vector<Detection> found;
  if (!heads || height <= 0 || width <= 0) return found;
  const std::size_t plane = static_cast<std::size_t>(height) * static_cast<std::size_t>(width);
  const double inputH = double(height) * kObjectCellPixels,
               inputW = double(width) * kObjectCellPixels;
  int first = 0;  // the stride's first joined channel
  for (const int stride : kObjectStrides) {
    // Fine cells per coarse cell along one axis: 4, 2 and 1 for strides 8, 16 and 32, hence 16, 4
    // and 1 blocks.
    const int f = kObjectCellPixels / stride, blocks = f * f;
    for (int y = 0; y < height * f; ++y) {
      for (int x = 0; x < width * f; ++x) {
        // Channel c of this cell of the stride, in the joined heads.
        const std::size_t cell = static_cast<std::size_t>(y / f) * static_cast<std::size_t>(width) +
                                 static_cast<std::size_t>(x / f);
        // At stride 8, x = 6 and y = 9 lie in coarse column 1, row 2, and in block 1 * 4 + 2 = 6.
        const int block = (y % f) * f + x % f;
        const auto at = [&](int c) {
          return heads[static_cast<std::size_t>(first + c * blocks + block) * plane + cell];
        };
        int best = 0;
        for (int c = 1; c < kObjectClasses; ++c)
          if (at(c) > at(best)) best = c;
        const float score = sigmoid(at(best));
        // Written as a negation so that a NaN score is skipped as well.
        if (!(score >= minScore)) continue;
        // Each side's distance: the expectation of its softmax, in strides.
        std::array<double, 4> distance{};
        for (int side = 0; side < 4; ++side) {
          const int c0 = kObjectClasses + side * kDistanceBins;
          // The largest logit is subtracted before the exponential, which keeps every term at 1 or
          // below and the sum at 1 or above: no overflow, and no division by zero.
          float top = at(c0);
          for (int k = 1; k < kDistanceBins; ++k) top = std::max(top, at(c0 + k));
          double sum = 0, weighted = 0;
          for (int k = 0; k < kDistanceBins; ++k) {
            const double e = std::exp(double(at(c0 + k)) - top);
            sum += e;
            weighted += k * e;
          }
          distance[static_cast<std::size_t>(side)] = weighted / sum * stride;
        }
        // The cell's centre in input pixels: x = 6 at stride 8 gives 52.
        const double cx = (x + 0.5) * stride, cy = (y + 0.5) * stride;
        Detection d;
        d.left = static_cast<float>(std::clamp((cx - distance[0]) / inputW, 0.0, 1.0));
        d.top = static_cast<float>(std::clamp((cy - distance[1]) / inputH, 0.0, 1.0));
        d.right = static_cast<float>(std::clamp((cx + distance[2]) / inputW, 0.0, 1.0));
        d.bottom = static_cast<float>(std::clamp((cy + distance[3]) / inputH, 0.0, 1.0));
        d.score = score;
        d.category = best;
        found.push_back(d);
      }
    }
    // With 124 channels per cell, the strides begin at joined channels 0, 1984 and 2480.
    first += blocks * kObjectHeadChannels;
  }
  // The pass below relies on this order: a box is compared only with those already kept, which
  // score at least as high. Equal scores stay in scan order.
  std::stable_sort(found.begin(), found.end(),
                   [](const Detection& a, const Detection& b) { return a.score > b.score; });
  std::vector<Detection> kept;
  for (const Detection& d : found) {
    if (kept.size() >= kMaxObjects) break;
    if (std::none_of(kept.begin(), kept.end(), [&](const Detection& k) {
          return k.category == d.category && overlap(k, d) > kSameObjectOverlap;
        })) {
      kept.push_back(d);
    }
  }
  // A box around two or more others of its class (two cats side by side, and the pair of them)
  // is the group, no object of its own.
  std::vector<Detection> objects;
  for (const Detection& d : kept) {
    // Counted over the whole of kept, so the outcome does not depend on which groups were dropped
    // before. The address comparison leaves out the box itself and works because both loops refer
    // to elements of kept.
    const auto inside = std::count_if(kept.begin(), kept.end(), [&](const Detection& k) {
      return &k != &d && k.category == d.category && holds(d, k);
    });
    if (inside < 2) objects.push_back(d);
  }
  return objects;
}

}  // namespace platform
