#include "platform/imaging/guided_filter.h"

#include <algorithm>
#include <cstddef>

#include "platform/host/work_pool.h"

namespace platform {
namespace {

// The means over the (2r + 1)² window around each pixel, the window clipped to the frame, of
// C values per pixel, for the rows [first, last): out(y, means) gets row y's (width × C).
// source(y, line) gives row y's values. Each row's means along x are kept in a ring of 2r + 1
// rows while they are in the window; the running sums are in double, so that their long chains
// of additions and subtractions lose nothing that the filter's variances would notice.
template <std::size_t C, typename Source, typename Out>
void boxMeanRows(Source source, std::size_t w, std::size_t h, std::size_t r, std::size_t first,
                 std::size_t last, Out out) {
  const std::size_t rowSize = w * C;
  const std::size_t ringRows = 2 * r + 1;
  std::vector<float> line(rowSize), ring(ringRows * rowSize), means(rowSize);
  std::vector<double> down(rowSize, 0.0);
  const auto across = [&](std::size_t y) {  // row y's means along x, into the ring and the sums
    source(y, line.data());
    float* slot = ring.data() + (y % ringRows) * rowSize;
    double sum[C] = {};
    for (std::size_t x = 0; x <= std::min(r, w - 1); ++x) {
      for (std::size_t c = 0; c < C; ++c) sum[c] += line[x * C + c];
    }
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t lo = x > r ? x - r : 0, hi = std::min(x + r, w - 1);
      const double inverse = 1.0 / static_cast<double>(hi - lo + 1);
      for (std::size_t c = 0; c < C; ++c) slot[x * C + c] = static_cast<float>(sum[c] * inverse);
      if (x + r + 1 < w) {
        for (std::size_t c = 0; c < C; ++c) sum[c] += line[(x + r + 1) * C + c];
      }
      if (x >= r) {
        for (std::size_t c = 0; c < C; ++c) sum[c] -= line[(x - r) * C + c];
      }
    }
    for (std::size_t i = 0; i < rowSize; ++i) down[i] += slot[i];
  };
  for (std::size_t y = first >= r ? first - r : 0; y <= std::min(first + r, h - 1); ++y) across(y);
  for (std::size_t y = first; y < last; ++y) {
    const std::size_t lo = y > r ? y - r : 0, hi = std::min(y + r, h - 1);
    const double inverse = 1.0 / static_cast<double>(hi - lo + 1);
    for (std::size_t i = 0; i < rowSize; ++i) means[i] = static_cast<float>(down[i] * inverse);
    out(y, means.data());
    if (y >= r) {  // row y - r leaves the window; row y + r + 1 takes its place in the ring
      const float* slot = ring.data() + ((y - r) % ringRows) * rowSize;
      for (std::size_t i = 0; i < rowSize; ++i) down[i] -= slot[i];
    }
    if (y + r + 1 < h) across(y + r + 1);
  }
}

// The window statistics per pixel: the means of the colour (3), the matte, colour × matte (3)
// and the colour's products (rr, rg, rb, gg, gb, bb).
constexpr std::size_t kStatistics = 13;

}  // namespace

std::vector<float> guidedAlphaModel(const std::uint8_t* guide, const float* matte,
                                    WorkingSize size) {
  const auto w = static_cast<std::size_t>(std::max(size.width, 0));
  const auto h = static_cast<std::size_t>(std::max(size.height, 0));
  if (w == 0 || h == 0) return {};
  const auto r = static_cast<std::size_t>(kGuidedRadius);
  const auto statistics = [&](std::size_t y, float* row) {
    for (std::size_t x = 0; x < w; ++x) {
      const std::uint8_t* g = guide + 3 * (y * w + x);
      const float red = g[0] / 255.0f, green = g[1] / 255.0f, blue = g[2] / 255.0f;
      const float m = std::clamp(matte[y * w + x], 0.0f, 1.0f);
      float* s = row + kStatistics * x;
      s[0] = red;
      s[1] = green;
      s[2] = blue;
      s[3] = m;
      s[4] = red * m;
      s[5] = green * m;
      s[6] = blue * m;
      s[7] = red * red;
      s[8] = red * green;
      s[9] = red * blue;
      s[10] = green * green;
      s[11] = green * blue;
      s[12] = blue * blue;
    }
  };
  // Per window: a = (Σ + ε I)⁻¹ cov(colour, matte), b = mean matte - a · mean colour; then
  // scaled so that kGuidedFloor maps to 0 and 1 - kGuidedFloor to 1.
  constexpr double kStretch = 1.0 / (1.0 - 2.0 * kGuidedFloor);
  std::vector<float> coefficients(4 * w * h);
  const auto solve = [&](std::size_t y, const float* means) {
    for (std::size_t x = 0; x < w; ++x) {
      const float* s = means + kStatistics * x;
      const double mr = s[0], mg = s[1], mb = s[2], mp = s[3];
      const double cr = s[4] - mr * mp, cg = s[5] - mg * mp, cb = s[6] - mb * mp;
      const double s00 = s[7] - mr * mr + kGuidedEpsilon, s01 = s[8] - mr * mg,
                   s02 = s[9] - mr * mb, s11 = s[10] - mg * mg + kGuidedEpsilon,
                   s12 = s[11] - mg * mb, s22 = s[12] - mb * mb + kGuidedEpsilon;
      // The inverse of the symmetric matrix from its cofactors.
      const double c00 = s11 * s22 - s12 * s12, c01 = s02 * s12 - s01 * s22,
                   c02 = s01 * s12 - s02 * s11, c11 = s00 * s22 - s02 * s02,
                   c12 = s01 * s02 - s00 * s12, c22 = s00 * s11 - s01 * s01;
      const double det = s00 * c00 + s01 * c01 + s02 * c02;
      double ar = 0, ag = 0, ab = 0;
      if (det > 0) {
        ar = (c00 * cr + c01 * cg + c02 * cb) / det;
        ag = (c01 * cr + c11 * cg + c12 * cb) / det;
        ab = (c02 * cr + c12 * cg + c22 * cb) / det;
      }
      const double b = mp - ar * mr - ag * mg - ab * mb;
      float* out = coefficients.data() + 4 * (y * w + x);
      out[0] = static_cast<float>(ar * kStretch);
      out[1] = static_cast<float>(ag * kStretch);
      out[2] = static_cast<float>(ab * kStretch);
      out[3] = static_cast<float>((b - kGuidedFloor) * kStretch);
    }
  };
  // Pieces of rows: each primes its window's running sums with the rows above it.
  constexpr std::size_t kRows = 32;
  host::forEachRange(h, kRows, 0, [&](std::size_t first, std::size_t last, int) {
    boxMeanRows<kStatistics>(statistics, w, h, r, first, last, solve);
  });
  // The model at each pixel: the mean of the coefficients of the windows that hold it.
  std::vector<float> model(4 * w * h);
  host::forEachRange(h, kRows, 0, [&](std::size_t first, std::size_t last, int) {
    boxMeanRows<4>([&](std::size_t y,
                       float* row) { std::copy_n(coefficients.data() + 4 * w * y, 4 * w, row); },
                   w, h, r, first, last,
                   [&](std::size_t y, const float* means) {
                     std::copy_n(means, 4 * w, model.data() + 4 * w * y);
                   });
  });
  return model;
}

}  // namespace platform
