#include "platform/context.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/host/work_pool.h"

namespace platform {
namespace {

constexpr std::size_t kRenderRows = 64;  // rows a piece of the render copies

// A size in pixels as a count, or -1 when it is not a finite, non-negative number of pixels.
std::int64_t pixelCount(double size) {
  // The range is checked before the cast, since converting NaN or an oversized double to an
  // integer is undefined. A fraction is cut off: 10.7 counts as 10.
  if (!std::isfinite(size) || size < 0 ||
      size > static_cast<double>(std::numeric_limits<int>::max())) {
    return -1;
  }
  return static_cast<std::int64_t>(size);
}

}  // namespace

Context::Context(const ContextOptions& options) : options_(options) {}

void Context::render(const Image& image, void* bitmap, std::ptrdiff_t rowBytes, const Rect& bounds,
                     PixelFormat format, const ColorSpace*) const {
  // The only colour space is sRGB and the buffers hold sRGB already: nothing to convert.
  const std::int64_t cols = pixelCount(bounds.width);
  const std::int64_t rows = pixelCount(bounds.height);
  if (!bitmap || format != PixelFormat::RGBA8 || cols <= 0 || rows <= 0 || rowBytes < cols * 4 ||
      !std::isfinite(bounds.x) || !std::isfinite(bounds.y)) {
    return;
  }
  auto* out = static_cast<std::uint8_t*>(bitmap);
  const PixelBuffer* buffer = image.buffer().get();
  const Rect e = image.extent();

  // Bitmap pixel (c, r) shows the image at its centre (bounds.x + c + 0.5,
  // bounds.y + bounds.height - r - 0.5), taken from the buffer pixel that holds that point.
  std::int64_t c0 = 0, c1 = 0, shift = 0;
  if (buffer && e.width > 0 && e.height > 0) {
    const double left = bounds.x + 0.5;
    c0 = static_cast<std::int64_t>(std::ceil(std::max(e.x, image.offsetX()) - left));
    c1 = static_cast<std::int64_t>(std::ceil(
        std::min(e.x + e.width, image.offsetX() + static_cast<double>(buffer->width())) - left));
    c0 = std::clamp<std::int64_t>(c0, 0, cols);
    c1 = std::clamp<std::int64_t>(c1, c0, cols);
    shift = static_cast<std::int64_t>(std::floor(left - image.offsetX()));
  }
  // Rows in bands on the work pool: at 12 megapixels the copy (and the first touch of a fresh
  // bitmap's pages) takes a core some 20 ms.
  host::forEachRange(
      static_cast<std::size_t>(rows), kRenderRows, 0,
      [&](std::size_t first, std::size_t last, int) {
        for (auto r = static_cast<std::int64_t>(first); r < static_cast<std::int64_t>(last); ++r) {
          std::uint8_t* line = out + r * rowBytes;
          const double y = bounds.y + bounds.height - static_cast<double>(r) - 0.5;
          std::int64_t sourceRow = -1;
          if (c1 > c0 && y >= e.y && y < e.y + e.height) {
            sourceRow = static_cast<std::int64_t>(
                std::floor(static_cast<double>(buffer->height()) - (y - image.offsetY())));
            if (sourceRow >= static_cast<std::int64_t>(buffer->height())) sourceRow = -1;
          }
          if (sourceRow < 0) {
            std::memset(line, 0, static_cast<std::size_t>(cols * 4));
            continue;
          }
          std::memset(line, 0, static_cast<std::size_t>(c0 * 4));
          const std::uint8_t* source = buffer->row(static_cast<std::size_t>(sourceRow));
          if (buffer->format() == PixelFormat::RGBA8) {
            std::memcpy(line + c0 * 4, source + (c0 + shift) * 4,
                        static_cast<std::size_t>((c1 - c0) * 4));
          } else {
            for (std::int64_t c = c0; c < c1; ++c) {
              const std::uint8_t v = source[c + shift];
              std::uint8_t* p = line + c * 4;
              p[0] = p[1] = p[2] = v;
              p[3] = 255;
            }
          }
          std::memset(line + c1 * 4, 0, static_cast<std::size_t>((cols - c1) * 4));
        }
      });
}

}  // namespace platform
