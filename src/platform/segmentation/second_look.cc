/*
 * Runs the network on a picture once or twice and leaves one matte on the picture's own grid.
 * lookAtPicture drives it: the square goes first, needsSecondLook judges the result, and then
 * either that matte is resampled onto the grid or the network runs again and combineWithSecondLook
 * merges the two. The merge resamples first, because combineLooks compares the looks pixel by
 * pixel. The size functions decide beforehand whether a picture gets a square at all. No state
 * outlives a call.
 */
#include "platform/segmentation/second_look.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/host/work_pool.h"
#include "platform/imaging/linear_taps.h"
#include "platform/segmentation/instances.h"
#include "platform/segmentation/stages.h"

namespace platform {
namespace {

// How far a pixel's value moves from the lower of the two looks towards the higher: not at all
// while the higher is below kLookSureLow, wholly from kLookSureHigh on.
float sureShare(float higher) {
  return std::clamp((higher - kLookSureLow) / (kLookSureHigh - kLookSureLow), 0.0f, 1.0f);
}

// Symmetric in its arguments, so it does not matter which look is which. For 0.1 and 0.35 the
// share is (0.35 - 0.2) / 0.3 = 0.5, which gives 0.1 + 0.5 × 0.25 = 0.225.
float combined(float a, float b) {
  const float lower = std::min(a, b), higher = std::max(a, b);
  return lower + sureShare(higher) * (higher - lower);
}

// `other` read at the points of `matte`'s grid (as combineWithSecondLook reads it), each
// value of `matte` replaced by rule(its value, other's there).
template <typename Rule>
void readOnGrid(float* matte, int width, int height, const float* other, int otherWidth,
                int otherHeight, Rule rule) {
  // An empty grid on either side leaves `matte` as it was.
  if (width <= 0 || height <= 0 || otherWidth <= 0 || otherHeight <= 0) return;
  const std::vector<LinearTap> xs =
      linearTaps(static_cast<std::size_t>(width), static_cast<std::size_t>(otherWidth));
  const std::vector<LinearTap> ys =
      linearTaps(static_cast<std::size_t>(height), static_cast<std::size_t>(otherHeight));
  const auto ow = static_cast<std::size_t>(otherWidth);
  // Each range writes only its own rows of `matte` and reads `other` and the taps, so ranges need
  // no locking between them.
  host::forEachRange(static_cast<std::size_t>(height), 16, 0,
                     [&](std::size_t first, std::size_t last, int) {
                       for (std::size_t y = first; y < last; ++y) {
                         const LinearTap& ty = ys[y];
                         const float* r0 = other + ty.low * ow;
                         const float* r1 = other + ty.high * ow;
                         float* out = matte + y * static_cast<std::size_t>(width);
                         for (std::size_t x = 0; x < xs.size(); ++x) {
                           const LinearTap& tx = xs[x];
                           // Blends along x in the two source rows, then along y between the
                           // results: with t = 0.25, values 0.2 and 0.6 give 0.3.
                           const float top = r0[tx.low] + tx.t * (r0[tx.high] - r0[tx.low]);
                           const float bottom = r1[tx.low] + tx.t * (r1[tx.high] - r1[tx.low]);
                           out[x] = rule(out[x], top + ty.t * (bottom - top));
                         }
                       }
                     });
}

}  // namespace

bool proportionsAllowSecondLook(std::size_t width, std::size_t height) {
  const auto longer = static_cast<double>(std::max(width, height));
  const auto shorter = static_cast<double>(std::min(width, height));
  // A side of zero is refused here, since 0 >= 1.1 × 0 would otherwise pass. 1200 × 1000
  // qualifies, 1050 × 1000 does not.
  return shorter > 0 && longer >= kSecondLookProportions * shorter;
}

LookSizes lookSizes(std::uint64_t width, std::uint64_t height) {
  LookSizes sizes;
  sizes.own = workingSizeFor(width, height);
  if (proportionsAllowSecondLook(width, height)) sizes.square = {kWorkingSide, kWorkingSide};
  return sizes;
}

WorkingSize firstLookSize(std::uint64_t width, std::uint64_t height) {
  const LookSizes sizes = lookSizes(width, height);
  // A width of 0 is how lookSizes marks a picture without a square.
  return sizes.square.width > 0 ? sizes.square : sizes.own;
}

bool needsSecondLook(const float* matte, std::size_t count) {
  std::size_t unsure = 0, subject = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const float v = matte[i];
    // Both bounds are strict, and the two counts overlap: 0.7 counts as unsure and as subject.
    unsure += v > kUnsureLow && v < kUnsureHigh;
    subject += v > 0.5f;
  }
  // With 1000 subject pixels, 250 unsure ones ask for a second look and 150 do not. The first test
  // keeps an empty or wholly black matte from asking for one, as 0 >= 0.2 × 0 holds.
  return unsure > 0 &&
         static_cast<double>(unsure) >= kSecondLookUnsure * static_cast<double>(subject);
}

void combineLooks(float* matte, const float* other, int width, int height) {
  if (width <= 0 || height <= 0) return;
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  const std::size_t n = w * h;
  // The regions only one look is sure of, and what both are sure of.
  std::vector<float> oneLook(n);
  // A byte per pixel rather than vector<bool>, whose packed bits neighbouring ranges could share.
  std::vector<std::uint8_t> agreed(n);
  host::forEachRange(n, 1 << 16, 0, [&](std::size_t first, std::size_t last, int) {
    for (std::size_t p = first; p < last; ++p) {
      const float lower = std::min(matte[p], other[p]), higher = std::max(matte[p], other[p]);
      agreed[p] = lower >= kLookSureHigh;
      oneLook[p] = !agreed[p] && higher >= kLookSureHigh ? 1.0f : 0.0f;
    }
  });
  std::vector<std::size_t> areas;
  // The input holds only 0 and 1, so the 0.5 threshold just picks the ones. A label indexes
  // `areas`, and a negative one means no region.
  const std::vector<std::int32_t> region =
      componentsAtLeast(oneLook.data(), 0.5f, width, height, &areas);
  // Each region's outline (the pixels next to it, 8-neighbours), how much of it both looks are
  // sure of, and how much the other look sees of the region itself.
  struct Evidence {
    std::size_t outline = 0, joined = 0;
    double seen = 0;
  };
  std::vector<Evidence> evidence(areas.size());
  const auto agreedArea = static_cast<std::size_t>(std::count(agreed.begin(), agreed.end(), 1));
  // Rows that hold a region, so that the rows far from every region are passed over.
  std::vector<std::uint8_t> rowHolds(h, 0);
  for (std::size_t y = 0; y < h; ++y) {
    const std::int32_t* row = region.data() + y * w;
    rowHolds[y] = std::any_of(row, row + w, [](std::int32_t r) { return r >= 0; });
  }
  for (std::size_t y = 0; y < h; ++y) {
    // The rows directly above and below a region must still be scanned, as part of its outline
    // lies there.
    if (!rowHolds[y] && (y == 0 || !rowHolds[y - 1]) && (y + 1 == h || !rowHolds[y + 1])) continue;
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t p = y * w + x;
      if (region[p] >= 0) {
        // Inside a region exactly one look reaches kLookSureHigh, so the minimum is the other
        // look's value, whichever of the two that is.
        evidence[static_cast<std::size_t>(region[p])].seen += std::min(matte[p], other[p]);
        continue;
      }
      // Regions are 8-connected, so a pixel outside them borders each region at most once
      // here; the regions next to it are told apart so that none counts it twice.
      std::int32_t next[8];
      int count = 0;
      // The window is clamped to the picture; the indexes are unsigned, so y - 1 at row 0 would
      // wrap round.
      for (std::size_t ny = y > 0 ? y - 1 : 0; ny <= std::min(y + 1, h - 1); ++ny) {
        for (std::size_t nx = x > 0 ? x - 1 : 0; nx <= std::min(x + 1, w - 1); ++nx) {
          const std::int32_t r = region[ny * w + nx];
          if (r < 0 || std::find(next, next + count, r) != next + count) continue;
          next[count++] = r;
        }
      }
      for (int i = 0; i < count; ++i) {
        Evidence& e = evidence[static_cast<std::size_t>(next[i])];
        ++e.outline;
        e.joined += agreed[p];
      }
    }
  }
  std::vector<std::uint8_t> dropped(areas.size(), 0);
  for (std::size_t r = 0; r < areas.size(); ++r) {
    const auto area = static_cast<double>(areas[r]);
    const Evidence& e = evidence[r];
    // All three tests must hold. For an area of 200 with an outline of 60, 5 joined pixels (under
    // 6), a seen sum of 15 (under 20) and 50 agreed pixels (at least 20) drop it. A region that
    // fills the picture has no outline and stays, since 0 < 0 fails; with nothing agreed on, the
    // last test keeps every region.
    dropped[r] =
        static_cast<double>(e.joined) < kLookJoinedShare * static_cast<double>(e.outline) &&
        e.seen < kLookSeen * area && static_cast<double>(agreedArea) >= kLookAgreedShare * area;
  }
  // `matte` is overwritten only now, because the passes above need both looks unchanged. A dropped
  // region has to bypass combined(), which would keep the higher value there: 0.8 against 0.05
  // gives 0.8, while the minimum gives 0.05.
  host::forEachRange(n, 1 << 16, 0, [&](std::size_t first, std::size_t last, int) {
    for (std::size_t p = first; p < last; ++p) {
      const std::int32_t r = region[p];
      matte[p] = r >= 0 && dropped[static_cast<std::size_t>(r)] ? std::min(matte[p], other[p])
                                                                : combined(matte[p], other[p]);
    }
  });
}

void combineWithSecondLook(float* matte, int width, int height, const float* other, int otherWidth,
                           int otherHeight) {
  if (width <= 0 || height <= 0) return;
  // Starts at zero and stays so if `other` is empty; `matte` is then combined with a look that saw
  // nothing.
  std::vector<float> onGrid(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  readOnGrid(onGrid.data(), width, height, other, otherWidth, otherHeight,
             [](float, float fromOther) { return fromOther; });
  combineLooks(matte, onGrid.data(), width, height);
}

bool lookAtPicture(const RunNetwork& run, const PictureLooks& looks, float* matte,
                   std::string* reason) {
  // Writes straight into the caller's `matte`, so it must run before anything is combined into it.
  const auto ownLook = [&] { return run(looks.planes, looks.width, looks.height, matte, reason); };
  const int side = looks.squareSide;
  if (side <= 0 || !looks.squarePlanes) {
    const Stage stage("network");
    return ownLook();
  }
  const auto pixels = static_cast<std::size_t>(side) * static_cast<std::size_t>(side);
  // The square's matte needs its own buffer: its grid differs from that of `matte`, and it must
  // outlive the second run to be combined.
  std::vector<float> square(pixels);
  {
    const Stage stage("network");
    // A failure here returns before `matte` is touched.
    if (!run(looks.squarePlanes, side, side, square.data(), reason)) return false;
  }
  if (!needsSecondLook(square.data(), pixels)) {
    readOnGrid(matte, looks.width, looks.height, square.data(), side, side,
               [](float, float fromSquare) { return fromSquare; });
    return true;
  }
  // Lives until the function returns, so the time reported covers both the second run and the
  // combining.
  const Stage stage("second look");
  // A failed second run fails the whole call; the square's matte is not used in its place.
  if (!ownLook()) return false;
  combineWithSecondLook(matte, looks.width, looks.height, square.data(), side, side);
  return true;
}

}  // namespace platform
