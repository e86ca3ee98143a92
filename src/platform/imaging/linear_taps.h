#pragma once

// Linear interpolation along a line with pixel centres aligned, as the masked picture scales the
// working-size alpha up and the second look reads one matte on another's grid: output pixel i of
// `outputs` reads input position (i + 0.5) × inputs / outputs − 0.5, between input pixels `low`
// and `high` at `t` from low (low == high beyond the first or the last centre).

#include <cstddef>
#include <vector>

namespace platform {

struct LinearTap {
  std::size_t low;
  std::size_t high;
  float t;
};

inline std::vector<LinearTap> linearTaps(std::size_t outputs, std::size_t inputs) {
  std::vector<LinearTap> result(outputs);
  if (inputs == 0) return result;
  const double scale = static_cast<double>(inputs) / static_cast<double>(outputs);
  for (std::size_t i = 0; i < outputs; ++i) {
    const double s = (static_cast<double>(i) + 0.5) * scale - 0.5;
    if (s <= 0) {
      result[i] = {0, 0, 0.0f};
    } else if (s >= static_cast<double>(inputs - 1)) {
      result[i] = {inputs - 1, inputs - 1, 0.0f};
    } else {
      const auto low = static_cast<std::size_t>(s);
      result[i] = {low, low + 1, static_cast<float>(s - static_cast<double>(low))};
    }
  }
  return result;
}

}  // namespace platform
