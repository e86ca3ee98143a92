/*
 * Finds the box of an RGBA8 picture's visible pixels by scanning its alpha bytes row by row, makes
 * a rectangle of that box or of the whole frame, and formats four numbers as a JSON line.
 */
#include "cutout/bounds.h"

#include <algorithm>

std::optional<SubjectBounds> subjectBounds(const platform::PixelBuffer& picture) {
  const auto width = static_cast<std::int64_t>(picture.width());
  const auto height = static_cast<std::int64_t>(picture.height());
  if (height == 0) return std::nullopt;
  // The box starts inside out, so the first visible pixel sets all four sides; a maxX still at -1
  // after the scan means no row had one.
  SubjectBounds b{width, -1, height, -1};
  for (std::int64_t r = 0; r < height; ++r) {
    const std::uint8_t* row = picture.row(static_cast<std::size_t>(r));
    // The leftmost and rightmost visible pixel of the row are all that can move the box.
    std::int64_t first = 0;
    while (first < width && row[4 * first + 3] == 0) ++first;
    if (first == width) continue;
    // This scan needs no lower limit: the pixel at first is visible and stops it.
    std::int64_t last = width - 1;
    while (row[4 * last + 3] == 0) --last;
    b.minX = std::min(b.minX, first);
    b.maxX = std::max(b.maxX, last);
    b.minY = std::min(b.minY, r);
    b.maxY = std::max(b.maxY, r);
  }
  if (b.maxX == -1) return std::nullopt;
  return b;
}

Placement placement(const SubjectBounds& bounds, bool cropToSubject, std::int64_t width,
                    std::int64_t height) {
  if (!cropToSubject) return Placement{0, 0, width, height};
  // Both ends are inclusive, hence the + 1: columns 3 to 7 give x 3 and w 5.
  return Placement{bounds.minX, bounds.minY, bounds.maxX - bounds.minX + 1,
                   bounds.maxY - bounds.minY + 1};
}

std::string reportLine(std::int64_t w, std::int64_t h, std::int64_t x, std::int64_t y) {
  return "{\"w\":" + std::to_string(w) + ",\"h\":" + std::to_string(h) +
         ",\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) + "}\n";
}
