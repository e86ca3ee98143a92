#pragma once

// What the operators compute, as plain loops in double: the expected values of the tests.
// Tensors hold one image, channels × height × width.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "model_builder.h"
#include "platform/host/cpu_features.h"

namespace platform::net::testing {

// ---- the expected values, computed in double

struct T {
  // v runs through x fastest, then y, then channel. In a 2x3x4 tensor, at(1, 2, 3) reads index (1
  // * 3 + 2) * 4 + 3 = 23, the last element. Nothing checks the range, so callers test coordinates
  // first.
  int64_t c = 0, h = 0, w = 0;
  std::vector<double> v;
  double at(int64_t k, int64_t y, int64_t x) const { return v[(k * h + y) * w + x]; }
};

// values must hold c * h * w floats in channel, row, column order. Widening to double is exact.
inline T make(int64_t c, int64_t h, int64_t w, const std::vector<float>& values) {
  T t{c, h, w, std::vector<double>(values.begin(), values.end())};
  return t;
}

inline T conv(const T& x, const std::vector<float>& wt, const std::vector<float>& bias, int64_t o,
              int64_t k, int64_t dil, int64_t stride, int64_t pad, bool relu) {
  T y;
  y.c = o;
  // The dilated kernel spans dil * (k - 1) + 1 pixels. For 9 rows, pad 2, dilation 2 and k 3 that
  // is 5, giving (9 + 4 - 5) / 1 + 1 = 9 rows.
  y.h = (x.h + 2 * pad - dil * (k - 1) - 1) / stride + 1;
  y.w = (x.w + 2 * pad - dil * (k - 1) - 1) / stride + 1;
  y.v.assign(static_cast<std::size_t>(y.c * y.h * y.w), 0.0);
  for (int64_t m = 0; m < o; ++m)
    for (int64_t oy = 0; oy < y.h; ++oy)
      for (int64_t ox = 0; ox < y.w; ++ox) {
        double s = bias[m];
        for (int64_t c = 0; c < x.c; ++c)
          for (int64_t i = 0; i < k; ++i)
            for (int64_t j = 0; j < k; ++j) {
              // With pad 2 and dilation 2, output row 0 reads input rows -2, 0 and 2. The test
              // below drops row -2, which is the same as padding with zeros.
              const int64_t iy = oy * stride - pad + i * dil, ix = ox * stride - pad + j * dil;
              if (iy >= 0 && iy < x.h && ix >= 0 && ix < x.w)
                s += x.at(c, iy, ix) * wt[((m * x.c + c) * k + i) * k + j];
            }
        // The ReLU comes after the bias and the whole sum, as a separate Relu node would apply it.
        y.v[(m * y.h + oy) * y.w + ox] = relu ? std::max(s, 0.0) : s;
      }
  return y;
}

inline int64_t pooledSize(int64_t in, int64_t k, int64_t s, int64_t pad, bool ceil) {
  const int64_t span = in + 2 * pad - k;
  // Adding s - 1 before dividing rounds up: 5 pixels with k 2 and s 2 have span 3, so ceil gives 2
  // + 1 = 3 windows and floor 1 + 1 = 2.
  int64_t out = (ceil ? (span + s - 1) / s : span / s) + 1;
  // For in 3, k 2, s 2 and pad 1 the ceil count is 3, but the third window would start at 4 - 1 =
  // 3, past the last pixel, so 2 remain.
  if (ceil && (out - 1) * s >= in + pad) --out;  // no window may start in the padding
  return out;
}

inline T pool(const T& x, int64_t k, int64_t s, int64_t pad, bool ceil) {
  T y;
  y.c = x.c;
  y.h = pooledSize(x.h, k, s, pad, ceil);
  y.w = pooledSize(x.w, k, s, pad, ceil);
  for (int64_t c = 0; c < x.c; ++c)
    for (int64_t oy = 0; oy < y.h; ++oy)
      for (int64_t ox = 0; ox < y.w; ++ox) {
        // The start value lies below any finite float, and pixels outside the image are skipped
        // rather than read as zero, so a window of negative values keeps its own maximum.
        double m = -1e300;
        for (int64_t i = 0; i < k; ++i)
          for (int64_t j = 0; j < k; ++j) {
            const int64_t iy = oy * s - pad + i, ix = ox * s - pad + j;
            if (iy >= 0 && iy < x.h && ix >= 0 && ix < x.w) m = std::max(m, x.at(c, iy, ix));
          }
        y.v.push_back(m);
      }
  return y;
}

// Half-pixel centres: output pixel o samples the input at (o + 0.5) · in / out − 0.5,
// clamped to the first and last pixel.
inline T resize(const T& x, int64_t h, int64_t w) {
  // Finds the two input pixels around output pixel o and the weight t of the second. From 5 to 11
  // pixels, o = 1 gives 1.5 * 5 / 11 - 0.5 = 0.18, so pixels 0 and 1 with t = 0.18.
  auto tap = [](int64_t o, int64_t in, int64_t out, int64_t* a, int64_t* b, double* t) {
    double s =
        (static_cast<double>(o) + 0.5) * static_cast<double>(in) / static_cast<double>(out) - 0.5;
    // At the ends the position leaves the image: o = 0 gives -0.27 and o = 10 gives 4.27, clamped
    // to 0 and 4. At 4 both taps are the last pixel and t is 0.
    s = std::clamp(s, 0.0, static_cast<double>(in - 1));
    *a = static_cast<int64_t>(std::floor(s));
    *b = std::min(*a + 1, in - 1);
    *t = s - static_cast<double>(*a);
  };
  T y{x.c, h, w, {}};
  for (int64_t c = 0; c < x.c; ++c)
    for (int64_t oy = 0; oy < h; ++oy)
      for (int64_t ox = 0; ox < w; ++ox) {
        int64_t y0, y1, x0, x1;
        double ty, tx;
        tap(oy, x.h, h, &y0, &y1, &ty);
        tap(ox, x.w, w, &x0, &x1, &tx);
        const double top = x.at(c, y0, x0) * (1 - tx) + x.at(c, y0, x1) * tx;
        const double bottom = x.at(c, y1, x0) * (1 - tx) + x.at(c, y1, x1) * tx;
        y.v.push_back(top * (1 - ty) + bottom * ty);
      }
  return y;
}

// Channels are the outermost dimension, so joining is appending. a and b must have the same height
// and width.
inline T cat(const T& a, const T& b) {
  T y{a.c + b.c, a.h, a.w, a.v};
  y.v.insert(y.v.end(), b.v.begin(), b.v.end());
  return y;
}

inline T add(const T& a, const T& b) {
  T y = a;
  for (std::size_t i = 0; i < y.v.size(); ++i) y.v[i] += b.v[i];
  return y;
}

inline T sigmoid(const T& a) {
  T y = a;
  for (double& v : y.v) v = 1.0 / (1.0 + std::exp(-v));
  return y;
}

// Weights of a k×k convolution scaled by its fan-in, so that activations stay near 1 and the
// comparisons measure rounding rather than cancellation.
inline std::vector<float> weightsFor(int64_t o, int64_t c, int64_t k, uint32_t seed) {
  std::vector<float> w = randomValues(static_cast<std::size_t>(o * c * k * k), seed);
  // For 16 channels and k 3 the fan-in is 144, so the weights are scaled by 1/12.
  const float scale = 1.0f / std::sqrt(static_cast<float>(c * k * k));
  for (float& v : w) v *= scale;
  return w;
}

// ---- running a model every way

struct Way {
  const char* name;
  PlanSettings::Prefer prefer;
  int block;
  ConvAlgorithm conv;
  Precision precision;
};
// "fast" takes the Winograd kernels where they apply: AVX-512 ones in the 16-channel block,
// AVX2 ones in the 8-channel block. "bf16" is the plan a CPU with AVX-512 BF16 makes by default
// (skipped elsewhere).
inline const Way kWays[] = {
    {"reference", PlanSettings::Prefer::kReference, 0, ConvAlgorithm::kFast, Precision::kFloat32},
    {"onednn", PlanSettings::Prefer::kFast, 0, ConvAlgorithm::kWinograd, Precision::kFloat32},
    {"onednn-8c", PlanSettings::Prefer::kFast, 8, ConvAlgorithm::kWinograd, Precision::kFloat32},
    {"fast", PlanSettings::Prefer::kFast, 0, ConvAlgorithm::kFast, Precision::kFloat32},
    {"fast-8c", PlanSettings::Prefer::kFast, 8, ConvAlgorithm::kFast, Precision::kFloat32},
    {"bf16", PlanSettings::Prefer::kFast, 16, ConvAlgorithm::kFast, Precision::kBfloat16},
};

// How near a bfloat16 plan's results must be, in the measure of expectAllWays: the inputs of
// every multiplication rounded to 8 significant bits, the Winograd layers' transformed tiles
// too, and each stored activation rounded again. The worst element of these small graphs
// measured at most 4.5 % off (a chain of four convolutions), the mean at most 0.26 %; a lost term
// or a misplaced channel moves the mean by tens of per cent.
struct Bf16Bounds {
  double worst = 0.1, mean = 0.008;
};

// Runs `b` on `input` every way and compares with `want`: every element within `tolerance` of
// it (relative to 1 + |want|), and within Bf16Bounds for a bfloat16 plan.
inline void expectAllWays(const ModelBuilder& b, const T& input, const T& want, double tolerance,
                          const std::string& what, Bf16Bounds bf16 = {}) {
  const std::string bytes = b.bytes();
  const std::vector<float> in(input.v.begin(), input.v.end());
  for (const Way& way : kWays) {
    SCOPED_TRACE(what + " run " + way.name);
    const bool reduced = way.precision == Precision::kBfloat16;
    if (reduced && !host::cpuFeatures().avx512Bf16) continue;
    const RunResult r = runModel(bytes, {1, input.c, input.h, input.w}, in, way.prefer, way.block,
                                 way.conv, way.precision);
    ASSERT_EQ(r.dims, (std::vector<int64_t>{1, want.c, want.h, want.w}));
    ASSERT_EQ(r.output.size(), want.v.size());
    double worst = 0, sum = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < want.v.size(); ++i) {
      const double d = std::fabs(r.output[i] - want.v[i]) / (1.0 + std::fabs(want.v[i]));
      sum += d;
      if (!(d <= worst)) {
        worst = d;
        at = i;
      }
    }
    const double mean = sum / static_cast<double>(want.v.size());
    EXPECT_LE(worst, reduced ? std::max(tolerance, bf16.worst) : tolerance)
        << "relative difference at element " << at << ": " << r.output[at] << " vs " << want.v[at];
    if (reduced) {
      EXPECT_LE(mean, bf16.mean) << "mean relative difference";
    }
  }
}

// Looks at the steps the plan ended up with, not the nodes of the graph, so an operator merged
// into another is not found.
inline bool hasStep(const RunResult& r, OpKind kind) {
  return std::any_of(r.steps.begin(), r.steps.end(),
                     [kind](const Plan::StepInfo& s) { return s.kind == kind; });
}

}  // namespace platform::net::testing
