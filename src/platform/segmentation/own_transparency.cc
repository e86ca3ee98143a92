/*
 * Decides for each island of the picture's own alpha whether the matte mostly agrees with it, and
 * if so sets the matte to 1 across it. Alpha is first brought down or up to the working grid, then
 * islands are labelled, weighed against the matte, and lifted. The matte is read for every island
 * before any of it is written, and it is left untouched whenever the result is false.
 */
#include "platform/segmentation/own_transparency.h"

#include <algorithm>
#include <utility>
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

  // Only alpha of exactly 0 counts: a 1000 × 1000 picture needs 10,000 such pixels to go on.
  std::size_t transparent = 0;
  for (std::size_t y = 0; y < pictureHeight; ++y) {
    const std::uint8_t* row = rgba + y * bytesPerRow;
    for (std::size_t x = 0; x < pictureWidth; ++x) transparent += row[4 * x + 3] == 0;
  }
  if (static_cast<double>(transparent) <
      kMinTransparentShare * static_cast<double>(pictureWidth * pictureHeight)) {
    return false;
  }

  // The picture pixels that each working pixel overlaps, along one axis: [first, last), at
  // least one pixel also where the working grid is finer than the picture.
  const auto spans = [](std::size_t cells, std::size_t pixels) {
    std::vector<std::pair<std::size_t, std::size_t>> span(cells);
    for (std::size_t i = 0; i < cells; ++i) {
      const std::size_t first = std::min(pixels - 1, i * pixels / cells);
      // The start rounds down and the end rounds up, so neighbouring spans may share a pixel.
      // Three cells over 10 pixels get [0, 4), [3, 7) and [6, 10); four cells over 2 pixels get
      // [0, 1) twice, then [1, 2) twice.
      span[i] = {first, std::max(first + 1, ((i + 1) * pixels + cells - 1) / cells)};
    }
    return span;
  };
  const auto columns = spans(w, pictureWidth);
  const auto rows = spans(h, pictureHeight);
  // Each working pixel's largest alpha, which makes the islands, and its mean alpha, by which
  // it counts.
  std::vector<float> largest(n, 0.0f), mean(n, 0.0f);
  for (std::size_t wy = 0; wy < h; ++wy) {
    for (std::size_t wx = 0; wx < w; ++wx) {
      std::uint32_t top = 0, sum = 0;
      for (std::size_t y = rows[wy].first; y < rows[wy].second; ++y) {
        const std::uint8_t* row = rgba + y * bytesPerRow;
        for (std::size_t x = columns[wx].first; x < columns[wx].second; ++x) {
          top = std::max<std::uint32_t>(top, row[4 * x + 3]);
          sum += row[4 * x + 3];
        }
      }
      const std::size_t count =
          (rows[wy].second - rows[wy].first) * (columns[wx].second - columns[wx].first);
      largest[wy * w + wx] = static_cast<float>(top);
      mean[wy * w + wx] = static_cast<float>(sum) / (255.0f * static_cast<float>(count));
    }
  }

  std::vector<std::size_t> areas;
  // Alphas are whole numbers here, so a threshold of 0.5 parts 0 from 1 and above. Pixels outside
  // every island carry a negative label, which the loops below skip.
  const std::vector<std::int32_t> island =
      componentsAtLeast(largest.data(), 0.5f, width, height, &areas);
  std::vector<double> mass(areas.size(), 0.0), subjectMass(areas.size(), 0.0);
  for (std::size_t p = 0; p < n; ++p) {
    if (island[p] < 0) continue;
    mass[island[p]] += mean[p];
    // Weighing by mean alpha lets a faint fringe count for little: an island of mass 40 is lifted
    // once 20 of it lies where the matte reaches kMatteThreshold.
    if (matte[p] >= kMatteThreshold) subjectMass[island[p]] += mean[p];
  }
  std::vector<char> lifted(areas.size(), 0);
  bool any = false;
  for (std::size_t i = 0; i < areas.size(); ++i) {
    // Without the test for mass, an island weighing nothing would pass as 0 >= 0.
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
