#pragma once

// The one normalisation of the foreground network's input: an 8-bit channel value v is given to
// the network as (v - kNetworkInputMid) / kNetworkInputSpan, and read back from it the other way.
// The scaling's kernels (resample_kernels_impl.h, compiled once for each instruction set) and
// the readers of the input as pixels (network_input.cc: the guide of the masked picture, the
// person detector's picture, the second look's input made again) all come here. The functions
// are static: each file keeps its own copy, compiled for its own instruction set, so that no
// AVX-512 copy can stand in for the baseline one at link time.

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace platform {

inline constexpr float kNetworkInputMid = 128.0f;
inline constexpr float kNetworkInputSpan = 256.0f;

// A filtered channel value (any float) rounded to a whole 8-bit value and normalised.
static inline float toNetworkValue(float v) {
  return (std::clamp(std::nearbyint(v), 0.0f, 255.0f) - kNetworkInputMid) *
         (1.0f / kNetworkInputSpan);
}

// The 8-bit value a normalised one came from.
static inline std::uint8_t fromNetworkValue(float normalised) {
  const float v = normalised * kNetworkInputSpan + kNetworkInputMid;  // a whole number
  return static_cast<std::uint8_t>(std::clamp(std::nearbyint(v), 0.0f, 255.0f));
}

}  // namespace platform
