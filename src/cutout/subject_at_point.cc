/*
 * Turns a point given as fractions of the mask's width and height into the one instance whose
 * label lies on or near it. The mask stays locked for reading while its bytes are searched.
 */
#include "cutout/subject_at_point.h"

#include <algorithm>

#include "platform/pixel_buffer.h"

std::uint8_t labelNearPoint(const std::uint8_t* base, std::int64_t width, std::int64_t height,
                            std::int64_t bytesPerRow, double px, double py) {
  // A fraction of 1.0 would land one past the last column, hence the cap: at width 100, 0.5 gives
  // column 50 and 1.0 gives 99.
  const std::int64_t cx =
      std::min(width - 1, static_cast<std::int64_t>(px * static_cast<double>(width)));
  const std::int64_t cy =
      std::min(height - 1, static_cast<std::int64_t>(py * static_cast<double>(height)));
  // A wider window scans the narrower one again, known to be all 0 by then, so a smaller radius
  // wins; within one radius the scan order decides, not the distance.
  for (std::int64_t r = 0; r <= 3; ++r) {
    for (std::int64_t y = cy - r; y <= cy + r; ++y) {
      if (y < 0 || y >= height) continue;
      for (std::int64_t x = cx - r; x <= cx + r; ++x) {
        if (x < 0 || x >= width) continue;
        const std::uint8_t label = base[y * bytesPerRow + x];
        if (label != 0) return label;
      }
    }
  }
  return 0;
}

std::optional<platform::IndexSet> instanceAtPoint(
    const platform::InstanceMaskObservation& observation, double px, double py) {
  platform::PixelBuffer* mask = observation.instanceMask();
  platform::pixelBufferLockBaseAddress(mask, platform::kPixelBufferLockReadOnly);
  const auto width = static_cast<std::int64_t>(platform::pixelBufferGetWidth(mask));
  const auto height = static_cast<std::int64_t>(platform::pixelBufferGetHeight(mask));
  const auto bytesPerRow = static_cast<std::int64_t>(platform::pixelBufferGetBytesPerRow(mask));
  const auto* base = static_cast<const std::uint8_t*>(platform::pixelBufferGetBaseAddress(mask));

  const std::uint8_t label = labelNearPoint(base, width, height, bytesPerRow, px, py);
  std::optional<platform::IndexSet> selection;
  if (label != 0 && observation.allInstances().containsIndex(label)) {
    selection = platform::IndexSet::indexSetWithIndex(label);
  }
  platform::pixelBufferUnlockBaseAddress(mask, platform::kPixelBufferLockReadOnly);
  return selection;
}
