#include "platform/imaging/foreground_estimation.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "platform/host/work_pool.h"

namespace platform {
namespace {

// Index of the nearest source pixel for each of `outputs` pixels taken from `inputs`.
std::vector<std::size_t> nearest(std::size_t outputs, std::size_t inputs) {
  std::vector<std::size_t> index(outputs);
  for (std::size_t i = 0; i < outputs; ++i) {
    // Integer division rounds down: 2 outputs from 5 inputs read 0 and 2, and 4 outputs from 2
    // inputs read 0, 0, 1, 1.
    index[i] = std::min(inputs - 1, i * inputs / outputs);
  }
  return index;
}

}  // namespace

ForegroundEstimate estimateForeground(const std::uint8_t* guide, const float* alpha,
                                      WorkingSize size) {
  ForegroundEstimate result;
  const auto w0 = static_cast<std::size_t>(std::max(size.width, 0));
  const auto h0 = static_cast<std::size_t>(std::max(size.height, 0));
  if (w0 == 0 || h0 == 0) return result;

  // The coarsest estimate: the picture's mean colour for both.
  double mean[3] = {0, 0, 0};
  for (std::size_t p = 0; p < w0 * h0; ++p) {
    for (std::size_t c = 0; c < 3; ++c) mean[c] += guide[3 * p + c];
  }
  std::vector<float> f(3), b(3);
  for (std::size_t c = 0; c < 3; ++c) {
    f[c] = b[c] = static_cast<float>(mean[c] / (255.0 * static_cast<double>(w0 * h0)));
  }
  std::size_t pw = 1, ph = 1;  // the size of f and b

  const int levels = static_cast<int>(std::ceil(std::log2(static_cast<double>(std::max(w0, h0)))));
  std::vector<float> colour, a, nf, nb;
  for (int level = 0; level <= levels; ++level) {
    // Both sides grow geometrically from 1 and reach full size together: 8 × 4 goes through 1 × 1,
    // 2 × 2, 4 × 3 and 8 × 4. A 1 × 1 picture has the single level t = 1.
    const double t = levels > 0 ? static_cast<double>(level) / levels : 1.0;
    const auto w = std::max<std::size_t>(
        1, static_cast<std::size_t>(std::lround(std::pow(static_cast<double>(w0), t))));
    const auto h = std::max<std::size_t>(
        1, static_cast<std::size_t>(std::lround(std::pow(static_cast<double>(h0), t))));
    const std::size_t n = w * h;

    // This level's picture and alpha, and the last level's estimates, by nearest pixel.
    const std::vector<std::size_t> fromX = nearest(w, w0), fromY = nearest(h, h0);
    const std::vector<std::size_t> prevX = nearest(w, pw), prevY = nearest(h, ph);
    colour.resize(3 * n);
    a.resize(n);
    nf.resize(3 * n);
    nb.resize(3 * n);
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        const std::size_t p = y * w + x, s = fromY[y] * w0 + fromX[x], q = prevY[y] * pw + prevX[x];
        a[p] = std::clamp(alpha[s], 0.0f, 1.0f);
        for (std::size_t c = 0; c < 3; ++c) {
          colour[3 * p + c] = guide[3 * s + c] / 255.0f;
          nf[3 * p + c] = f[3 * q + c];
          nb[3 * p + c] = b[3 * q + c];
        }
      }
    }
    f.swap(nf);
    b.swap(nb);
    // After the swap these hold the previous level's buffers, which may be too small for the
    // sweeps to write into.
    nf.resize(3 * n);
    nb.resize(3 * n);

    // Sweeps that each solve every pixel's 2 × 2 system from its neighbours' last values.
    const int sweeps = (w <= 32 && h <= 32) ? kForegroundCoarseSweeps : kForegroundFineSweeps;
    // A sweep reads only f and b and writes only nf and nb, so the order in which rows are worked
    // cannot change the result.
    for (int sweep = 0; sweep < sweeps; ++sweep) {
      host::forEachRange(h, 16, 0, [&](std::size_t first, std::size_t last, int) {
        for (std::size_t y = first; y < last; ++y) {
          for (std::size_t x = 0; x < w; ++x) {
            const std::size_t p = y * w + x;
            const float a0 = a[p], a1 = 1.0f - a0;
            // At the frame's edge the pixel itself stands in for a missing neighbour, so four
            // weights are summed everywhere.
            const std::size_t neighbours[4] = {x > 0 ? p - 1 : p, x + 1 < w ? p + 1 : p,
                                               y > 0 ? p - w : p, y + 1 < h ? p + w : p};
            float weight = 0, pf[3] = {0, 0, 0}, pb[3] = {0, 0, 0};
            for (const std::size_t q : neighbours) {
              // A neighbour whose alpha differs by 0.5 pulls about 50,000 times harder than one
              // with equal alpha.
              const float d = kForegroundRegularisation + std::abs(a0 - a[q]);
              weight += d;
              for (std::size_t c = 0; c < 3; ++c) {
                pf[c] += d * f[3 * q + c];
                pb[c] += d * b[3 * q + c];
              }
            }
            // In double: for a half-transparent pixel among equals the determinant is about
            // the small weight alone, the difference of two products near 1/16.
            const double d0 = a0, d1 = a1;
            const double m00 = d0 * d0 + weight, m11 = d1 * d1 + weight, m01 = d0 * d1;
            // The determinant equals weight × (a0² + a1² + weight); weight is at least about 4e-5,
            // which keeps the divisor above zero.
            const double inverse = 1.0 / (m00 * m11 - m01 * m01);
            for (std::size_t c = 0; c < 3; ++c) {
              const double v0 = d0 * colour[3 * p + c] + pf[c];
              const double v1 = d1 * colour[3 * p + c] + pb[c];
              nf[3 * p + c] =
                  static_cast<float>(std::clamp((m11 * v0 - m01 * v1) * inverse, 0.0, 1.0));
              nb[3 * p + c] =
                  static_cast<float>(std::clamp((m00 * v1 - m01 * v0) * inverse, 0.0, 1.0));
            }
          }
        }
      });
      f.swap(nf);
      b.swap(nb);
    }
    pw = w;
    ph = h;
  }
  result.foreground = std::move(f);
  result.background = std::move(b);
  return result;
}

std::vector<float> spreadColours(const std::vector<float>& sums, const std::vector<float>& weights,
                                 WorkingSize size) {
  const auto w0 = static_cast<std::size_t>(std::max(size.width, 0));
  const auto h0 = static_cast<std::size_t>(std::max(size.height, 0));
  if (w0 == 0 || h0 == 0 || sums.size() != 3 * w0 * h0 || weights.size() != w0 * h0) return {};
  // The pyramid of sums, each level half the one below (rounded up), 4 floats per pixel.
  std::vector<std::vector<float>> levels(1);
  std::vector<std::pair<std::size_t, std::size_t>> sizes{{w0, h0}};
  levels[0].resize(4 * w0 * h0);
  for (std::size_t p = 0; p < w0 * h0; ++p) {
    for (std::size_t c = 0; c < 3; ++c) levels[0][4 * p + c] = sums[3 * p + c];
    levels[0][4 * p + 3] = weights[p];
  }
  while (sizes.back().first > 1 || sizes.back().second > 1) {
    const auto [w, h] = sizes.back();
    const std::size_t nw = (w + 1) / 2, nh = (h + 1) / 2;
    std::vector<float> next(4 * nw * nh, 0.0f);
    const std::vector<float>& fine = levels.back();
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        for (std::size_t c = 0; c < 4; ++c)
          next[4 * ((y / 2) * nw + x / 2) + c] += fine[4 * (y * w + x) + c];
      }
    }
    levels.push_back(std::move(next));
    sizes.emplace_back(nw, nh);
  }
  // Down again: each level's mean, leaning on the coarser one's as a quarter of a known pixel
  // would, so that where its own weight is small no level shows the blocks of the one above.
  constexpr float kLean = 0.25f;
  std::vector<float> coarser(3, 0.0f);
  {
    const std::vector<float>& top = levels.back();
    for (std::size_t c = 0; c < 3; ++c) coarser[c] = top[3] > 0 ? top[c] / top[3] : 0.0f;
  }
  for (std::size_t l = levels.size(); l-- > 0;) {
    const auto [w, h] = sizes[l];
    const std::size_t cw = l + 1 < levels.size() ? sizes[l + 1].first : 1;
    std::vector<float> mean(3 * w * h);
    const std::vector<float>& level = levels[l];
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        const float* v = &level[4 * (y * w + x)];
        const float* up =
            l + 1 < levels.size() ? &coarser[3 * ((y / 2) * cw + x / 2)] : coarser.data();
        for (std::size_t c = 0; c < 3; ++c) {
          mean[3 * (y * w + x) + c] = (v[c] + kLean * up[c]) / (v[3] + kLean);
        }
      }
    }
    coarser = std::move(mean);
  }
  return coarser;
}

}  // namespace platform
