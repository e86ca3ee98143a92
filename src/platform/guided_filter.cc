#include "platform/guided_filter.h"

#include <algorithm>
#include <cstddef>

#include "platform/row_bands.h"

namespace platform {
namespace {

// The mean of each of `channels` values per pixel over the (2r + 1)² window around each pixel,
// the window clipped to the frame. source(y, row) gives row y's values (width × channels).
// Running sums along each axis, kept in double so that the windows' long chains of additions
// and subtractions lose nothing that the filter's variances would notice.
template <typename Source>
std::vector<float> boxMean(Source source, std::size_t channels, std::size_t w, std::size_t h,
                           std::size_t r) {
  const std::size_t rowSize = w * channels;
  std::vector<float> across(rowSize * h);
  const std::size_t bands = bandCount(h, 16);
  std::vector<std::vector<float>> lines(bands, std::vector<float>(rowSize));
  std::vector<std::vector<double>> sums(bands, std::vector<double>(rowSize));
  forRowBands(h, bands, [&](std::size_t band, std::size_t first, std::size_t last) {
    float* line = lines[band].data();
    double* sum = sums[band].data();  // only its first `channels` values along x
    for (std::size_t y = first; y < last; ++y) {
      source(y, line);
      float* out = across.data() + y * rowSize;
      std::fill(sum, sum + channels, 0.0);
      for (std::size_t x = 0; x <= std::min(r, w - 1); ++x) {
        for (std::size_t c = 0; c < channels; ++c) sum[c] += line[x * channels + c];
      }
      for (std::size_t x = 0; x < w; ++x) {
        const std::size_t lo = x > r ? x - r : 0, hi = std::min(x + r, w - 1);
        const double inverse = 1.0 / static_cast<double>(hi - lo + 1);
        for (std::size_t c = 0; c < channels; ++c) {
          out[x * channels + c] = static_cast<float>(sum[c] * inverse);
        }
        if (x + r + 1 < w) {
          for (std::size_t c = 0; c < channels; ++c) sum[c] += line[(x + r + 1) * channels + c];
        }
        if (x >= r) {
          for (std::size_t c = 0; c < channels; ++c) sum[c] -= line[(x - r) * channels + c];
        }
      }
    }
  });
  std::vector<float> result(rowSize * h);
  forRowBands(h, bands, [&](std::size_t band, std::size_t first, std::size_t last) {
    double* sum = sums[band].data();
    const auto add = [&](std::size_t y, double sign) {
      const float* row = across.data() + y * rowSize;
      for (std::size_t i = 0; i < rowSize; ++i) sum[i] += sign * row[i];
    };
    std::fill(sum, sum + rowSize, 0.0);
    for (std::size_t y = first >= r ? first - r : 0; y <= std::min(first + r, h - 1); ++y) {
      add(y, 1.0);
    }
    for (std::size_t y = first; y < last; ++y) {
      const std::size_t lo = y > r ? y - r : 0, hi = std::min(y + r, h - 1);
      const double inverse = 1.0 / static_cast<double>(hi - lo + 1);
      float* out = result.data() + y * rowSize;
      for (std::size_t i = 0; i < rowSize; ++i) out[i] = static_cast<float>(sum[i] * inverse);
      if (y + r + 1 < h) add(y + r + 1, 1.0);
      if (y >= r) add(y - r, -1.0);
    }
  });
  return result;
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
  const std::vector<float> stats = boxMean(
      [&](std::size_t y, float* row) {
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
      },
      kStatistics, w, h, r);

  // Per window: a = (Σ + ε I)⁻¹ cov(colour, matte), b = mean matte - a · mean colour; then
  // scaled so that kGuidedFloor maps to 0 and 1 - kGuidedFloor to 1.
  constexpr double kStretch = 1.0 / (1.0 - 2.0 * kGuidedFloor);
  std::vector<float> coefficients(4 * w * h);
  forRowBands(h, bandCount(h, 16), [&](std::size_t, std::size_t first, std::size_t last) {
    for (std::size_t p = first * w; p < last * w; ++p) {
      const float* s = stats.data() + kStatistics * p;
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
      float* out = coefficients.data() + 4 * p;
      out[0] = static_cast<float>(ar * kStretch);
      out[1] = static_cast<float>(ag * kStretch);
      out[2] = static_cast<float>(ab * kStretch);
      out[3] = static_cast<float>((b - kGuidedFloor) * kStretch);
    }
  });
  return boxMean(
      [&](std::size_t y, float* row) { std::copy_n(coefficients.data() + 4 * w * y, 4 * w, row); },
      4, w, h, r);
}

}  // namespace platform
