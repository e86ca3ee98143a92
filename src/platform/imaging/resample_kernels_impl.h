#pragma once

// The resampling kernels of resample_kernels.h written once over the vector width: P pixels of
// 4 floats a vector (1 for the baseline's 128-bit registers, 2 for AVX2, 4 for AVX-512). Each
// file that includes it is compiled for its instruction set, without contracting a product
// and a sum into one rounding (-ffp-contract=off), so all widths give the same bits.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/imaging/network_values.h"
#include "platform/imaging/resample_kernels.h"

namespace platform::resample::detail {
namespace TOVALEN_RESAMPLE_ISA_NAMESPACE {
namespace {

// The instruction set's file defines, before including this header, the vector of its width
// as Isa: V (P pixels of 4 floats), load(p), spread(w) (weights w[0 .. P) each over the 4 floats
// of its pixel) and pixel(v, i) (pixel i of v), with P and kFloats = 4 × P.
typedef float Pixel __attribute__((vector_size(16)));

inline Pixel loadPixel(const float* p) {
  Pixel v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename Isa>
void alongX(const float* line, const int* first, const float* weights, std::size_t taps,
            std::size_t outputs, float* out) {
  constexpr int P = Isa::P;
  constexpr int kSums = 4 / P;  // vectors of sums; sum m is pixel m % P of vector m / P
  for (std::size_t x = 0; x < outputs; ++x) {
    const float* w = weights + x * taps;
    const float* p = line + 4 * static_cast<std::size_t>(first[x]);
    typename Isa::V acc[kSums] = {};
    std::size_t k = 0;
    for (; k + 4 <= taps; k += 4) {
      for (int j = 0; j < kSums; ++j) {
        const std::size_t at = k + static_cast<std::size_t>(P * j);
        acc[j] += Isa::spread(w + at) * Isa::load(p + 4 * at);
      }
    }
    Pixel s[4];
    for (int m = 0; m < 4; ++m) s[m] = Isa::pixel(acc[m / P], m % P);
    for (; k < taps; ++k) s[0] += w[k] * loadPixel(p + 4 * k);
    const Pixel sum = (s[0] + s[1]) + (s[2] + s[3]);
    std::memcpy(out + 4 * x, &sum, sizeof sum);
  }
}

template <typename Isa>
void alongY(const float* const* rows, const float* weights, std::size_t taps, std::size_t count,
            float* sum) {
  constexpr auto kStep = static_cast<std::size_t>(4 * Isa::kFloats);
  std::size_t i = 0;
  for (; i + kStep <= count; i += kStep) {
    typename Isa::V acc[4] = {};
    for (std::size_t k = 0; k < taps; ++k) {
      const float wk = weights[k];
      for (std::size_t j = 0; j < 4; ++j) acc[j] += wk * Isa::load(rows[k] + i + j * Isa::kFloats);
    }
    std::memcpy(sum + i, acc, sizeof acc);
  }
  for (; i < count; ++i) {
    float s = 0.0f;
    for (std::size_t k = 0; k < taps; ++k) s += weights[k] * rows[k][i];
    sum[i] = s;
  }
}

void toPlanes(const float* sum, std::size_t pixels, float* planes, std::size_t plane) {
  for (std::size_t c = 0; c < 3; ++c) {
    float* out = planes + c * plane;
    for (std::size_t x = 0; x < pixels; ++x) out[x] = toNetworkValue(sum[4 * x + c]);
  }
}

void widen(const std::uint8_t* in, std::size_t count, float* out) {
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(in[i]);
}

}  // namespace

template <typename Isa>
const Kernels& table(const char* name) {
  static const Kernels kernels{name, alongX<Isa>, alongY<Isa>, toPlanes, widen};
  return kernels;
}

}  // namespace TOVALEN_RESAMPLE_ISA_NAMESPACE
}  // namespace platform::resample::detail
