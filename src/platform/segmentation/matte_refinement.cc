#include "platform/segmentation/matte_refinement.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/host/work_pool.h"
#include "platform/segmentation/instances.h"

namespace platform {
namespace {

constexpr int kLevels = 1024;  // the matte's levels for the flood's ordering

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

int levelOf(float m) {
  if (!(m > 0)) return 0;  // also a value that is no number
  return static_cast<int>(std::lround(std::min(m, 1.0f) * (kLevels - 1)));
}

// For every pixel, the highest level at which a path of 8-neighbours joins it to a subject: the
// largest, over such paths, of the lowest matte along the path (the matte itself for a pixel whose
// own value is the lowest). Flooded from the subjects in falling order of level with one bucket
// per level: a pixel is first reached from the highest level that can reach it, so it is done
// then.
std::vector<float> connectedLevel(const float* matte, const std::uint8_t* subjects,
                                  std::size_t subjectStride, std::size_t w, std::size_t h) {
  const std::size_t n = w * h;
  std::vector<int> level(n);
  for (std::size_t p = 0; p < n; ++p) level[p] = levelOf(matte[p]);
  std::vector<int> reached(n, -1);
  std::vector<std::vector<std::uint32_t>> buckets(kLevels);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t p = y * w + x;
      if (subjects[y * subjectStride + x] == 0) continue;
      reached[p] = level[p];
      buckets[static_cast<std::size_t>(level[p])].push_back(static_cast<std::uint32_t>(p));
    }
  }
  // Level 0 passes nothing on: what it would reach stays at 0.
  for (int l = kLevels - 1; l > 0; --l) {
    std::vector<std::uint32_t>& bucket = buckets[static_cast<std::size_t>(l)];
    for (std::size_t i = 0; i < bucket.size(); ++i) {  // the bucket grows while it is read
      const std::size_t p = bucket[i];
      const std::size_t x = p % w, y = p / w;
      const std::size_t x0 = x > 0 ? x - 1 : x, x1 = x + 1 < w ? x + 1 : x;
      const std::size_t y0 = y > 0 ? y - 1 : y, y1 = y + 1 < h ? y + 1 : y;
      for (std::size_t ny = y0; ny <= y1; ++ny) {
        for (std::size_t q = ny * w + x0; q <= ny * w + x1; ++q) {
          if (reached[q] != -1) continue;
          reached[q] = std::min(l, level[q]);
          buckets[static_cast<std::size_t>(reached[q])].push_back(static_cast<std::uint32_t>(q));
        }
      }
    }
    bucket = std::vector<std::uint32_t>();
  }
  std::vector<float> result(n, 0.0f);
  for (std::size_t p = 0; p < n; ++p) {
    if (reached[p] <= 0) continue;
    result[p] =
        reached[p] == level[p] ? clamp01(matte[p]) : static_cast<float>(reached[p]) / (kLevels - 1);
  }
  return result;
}

// The distance from each pixel where `inside` holds to the nearest one where it does not, in
// pixels, up to `cap` (a two-pass chamfer with steps 1 and √2); the frame's edge is no border.
std::vector<float> depthInside(const std::vector<std::uint8_t>& inside, std::size_t w,
                               std::size_t h, float cap) {
  constexpr float kDiagonal = 1.41421356f;
  std::vector<float> d(w * h);
  for (std::size_t p = 0; p < d.size(); ++p) d[p] = inside[p] ? cap : 0.0f;
  const auto relax = [&](std::size_t p, std::size_t q, float step) {
    d[p] = std::min(d[p], d[q] + step);
  };
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t p = y * w + x;
      if (d[p] == 0) continue;
      if (x > 0) relax(p, p - 1, 1);
      if (y > 0) {
        relax(p, p - w, 1);
        if (x > 0) relax(p, p - w - 1, kDiagonal);
        if (x + 1 < w) relax(p, p - w + 1, kDiagonal);
      }
    }
  }
  for (std::size_t y = h; y-- > 0;) {
    for (std::size_t x = w; x-- > 0;) {
      const std::size_t p = y * w + x;
      if (d[p] == 0) continue;
      if (x + 1 < w) relax(p, p + 1, 1);
      if (y + 1 < h) {
        relax(p, p + w, 1);
        if (x + 1 < w) relax(p, p + w + 1, kDiagonal);
        if (x > 0) relax(p, p + w - 1, kDiagonal);
      }
    }
  }
  return d;
}

// The mean of `values` (w × h) over the (2r + 1)² window about each pixel, the window clipped to
// the frame: along x, then along y, with running sums in double, pieces of rows on the pool.
std::vector<float> windowMean(const std::vector<float>& values, std::size_t w, std::size_t h,
                              std::size_t r) {
  constexpr std::size_t kRows = 32;
  std::vector<float> across(values.size()), mean(values.size());
  host::forEachRange(h, kRows, 0, [&](std::size_t first, std::size_t last, int) {
    for (std::size_t y = first; y < last; ++y) {
      const float* in = values.data() + y * w;
      float* out = across.data() + y * w;
      double sum = 0;
      for (std::size_t x = 0; x <= std::min(r, w - 1); ++x) sum += in[x];
      for (std::size_t x = 0; x < w; ++x) {
        const std::size_t lo = x > r ? x - r : 0, hi = std::min(x + r, w - 1);
        out[x] = static_cast<float>(sum / static_cast<double>(hi - lo + 1));
        if (x + r + 1 < w) sum += in[x + r + 1];
        if (x >= r) sum -= in[x - r];
      }
    }
  });
  // Each piece primes its column sums with the rows above it.
  host::forEachRange(h, kRows, 0, [&](std::size_t first, std::size_t last, int) {
    std::vector<double> sum(w, 0.0);
    const auto add = [&](std::size_t y, double sign) {
      const float* row = across.data() + y * w;
      for (std::size_t x = 0; x < w; ++x) sum[x] += sign * row[x];
    };
    for (std::size_t y = first > r ? first - r : 0; y <= std::min(first + r, h - 1); ++y) add(y, 1);
    for (std::size_t y = first; y < last; ++y) {
      const std::size_t lo = y > r ? y - r : 0, hi = std::min(y + r, h - 1);
      const double inverse = 1.0 / static_cast<double>(hi - lo + 1);
      float* out = mean.data() + y * w;
      for (std::size_t x = 0; x < w; ++x) out[x] = static_cast<float>(sum[x] * inverse);
      if (y + r + 1 < h) add(y + r + 1, 1);
      if (y >= r) add(y - r, -1);
    }
  });
  return mean;
}

}  // namespace

std::vector<float> refineMatte(const float* matte, const std::uint8_t* subjects,
                               std::size_t subjectStride, int width, int height) {
  const auto w = static_cast<std::size_t>(std::max(width, 0));
  const auto h = static_cast<std::size_t>(std::max(height, 0));
  std::vector<float> joined = connectedLevel(matte, subjects, subjectStride, w, h);
  std::vector<std::uint8_t> support(w * h);
  for (std::size_t p = 0; p < support.size(); ++p) support[p] = joined[p] >= kRefineSupport;
  const std::vector<float> depth = depthInside(support, w, h, kRefineInteriorDepth);
  const std::vector<float> around =
      w > 0 && h > 0 ? windowMean(joined, w, h, static_cast<std::size_t>(kRefineLiftRadius))
                     : std::vector<float>();
  // Which parts of the support hold a pixel the network is sure of.
  std::vector<std::size_t> areas;
  const std::vector<std::int32_t> part =
      componentsAtLeast(joined.data(), kRefineSupport, width, height, &areas);
  std::vector<std::uint8_t> holdsSure(areas.size(), 0);
  for (std::size_t p = 0; p < joined.size(); ++p) {
    if (part[p] >= 0 && joined[p] >= kMatteThreshold) holdsSure[part[p]] = 1;
  }
  for (std::size_t p = 0; p < joined.size(); ++p) {
    const float m = joined[p];
    const float edge = clamp01((m - kRefineEdgeLow) / (kRefineEdgeHigh - kRefineEdgeLow));
    const bool sure = part[p] >= 0 && holdsSure[static_cast<std::size_t>(part[p])];
    const float share =
        sure ? clamp01((std::max(m, around[p]) - kRefineLiftLow) /
                       (kRefineLiftHigh - kRefineLiftLow))
             : clamp01((m - kRefineFaintLiftLow) / (kRefineFaintLiftHigh - kRefineFaintLiftLow));
    joined[p] = std::max(edge, depth[p] / kRefineInteriorDepth * share);
  }
  return joined;
}

}  // namespace platform
