#include "platform/segmentation/own_transparency.h"

#include <algorithm>
#include <vector>

#include "platform/segmentation/instances.h"

namespace platform {

bool liftIslandsSeenAsSubject(const std::uint8_t* rgba, std::size_t bytesPerRow,
                              std::size_t pictureWidth, std::size_t pictureHeight, float* matte,
                              int width, int height) {
  if (!rgba || !matte || width <= 0 || height <= 0 || pictureWidth == 0 || pictureHeight == 0) {
    return false;
  }
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  const std::size_t n = w * h;

  // Each working pixel's largest and summed alpha, and how many picture pixels fall in it.
  std::vector<float> largest(n, 0.0f);
  std::vector<double> sum(n, 0.0);
  std::vector<std::uint32_t> count(n, 0);
  std::vector<std::size_t> column(pictureWidth);
  for (std::size_t x = 0; x < pictureWidth; ++x) {
    column[x] = std::min(w - 1, x * w / pictureWidth);
  }
  std::size_t transparent = 0;
  for (std::size_t y = 0; y < pictureHeight; ++y) {
    const std::uint8_t* row = rgba + y * bytesPerRow;
    const std::size_t base = std::min(h - 1, y * h / pictureHeight) * w;
    for (std::size_t x = 0; x < pictureWidth; ++x) {
      const std::uint8_t a = row[4 * x + 3];
      const std::size_t p = base + column[x];
      transparent += a == 0;
      largest[p] = std::max(largest[p], static_cast<float>(a));
      sum[p] += a;
      ++count[p];
    }
  }
  if (static_cast<double>(transparent) <
      kMinTransparentShare * static_cast<double>(pictureWidth * pictureHeight)) {
    return false;
  }

  std::vector<std::size_t> areas;
  const std::vector<std::int32_t> island =
      componentsAtLeast(largest.data(), 0.5f, width, height, &areas);
  std::vector<double> mass(areas.size(), 0.0), subjectMass(areas.size(), 0.0);
  for (std::size_t p = 0; p < n; ++p) {
    if (island[p] < 0 || count[p] == 0) continue;
    const double alpha = sum[p] / (255.0 * count[p]);
    mass[island[p]] += alpha;
    if (matte[p] >= kMatteThreshold) subjectMass[island[p]] += alpha;
  }
  std::vector<char> lifted(areas.size(), 0);
  bool any = false;
  for (std::size_t i = 0; i < areas.size(); ++i) {
    lifted[i] = mass[i] > 0.0 && subjectMass[i] >= kIslandSubjectShare * mass[i];
    any = any || lifted[i];
  }
  if (!any) return false;
  for (std::size_t p = 0; p < n; ++p) {
    if (island[p] >= 0 && lifted[island[p]]) matte[p] = 1.0f;
  }
  return true;
}

}  // namespace platform
