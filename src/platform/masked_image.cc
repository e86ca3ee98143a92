#include "platform/masked_image.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "platform/host/work_pool.h"

namespace platform {
namespace {

// Where output pixel i of `outputs` samples a line of `inputs` pixels: between input pixels
// `low` and `high` at `t` from low, pixel centres aligned.
struct Tap {
  std::size_t low;
  std::size_t high;
  float t;
};

// Rows of the picture per piece of work.
constexpr std::size_t kRowsPerPiece = 32;

std::vector<Tap> taps(std::size_t outputs, std::size_t inputs) {
  std::vector<Tap> result(outputs);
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

}  // namespace

PixelBufferRef composeMaskedPicture(const DecodedPicture& picture, const float* weights,
                                    WorkingSize size, Error* error) {
  try {
    const std::size_t width = picture.width;
    const std::size_t height = picture.height;
    const auto ww = static_cast<std::size_t>(size.width);
    const auto wh = static_cast<std::size_t>(size.height);
    auto out = std::make_shared<PixelBuffer>(width, height, PixelFormat::RGBA8);
    if (width == 0 || height == 0 || ww == 0 || wh == 0) return out;
    const std::vector<Tap> columns = taps(width, ww);
    const std::vector<Tap> rows = taps(height, wh);

    // Bands of rows on the work pool, each thread with one output row's weights at the
    // working width.
    const int threads = host::threadsForThisThread();
    std::vector<std::vector<float>> lines(static_cast<std::size_t>(threads),
                                          std::vector<float>(ww));
    host::forEachRange(
        height, kRowsPerPiece, threads, [&](std::size_t first, std::size_t last, int slot) {
          std::vector<float>& line = lines[static_cast<std::size_t>(slot)];
          for (std::size_t y = first; y < last; ++y) {
            const Tap& r = rows[y];
            const float* a = weights + r.low * ww;
            const float* b = weights + r.high * ww;
            for (std::size_t i = 0; i < ww; ++i) line[i] = a[i] + (b[i] - a[i]) * r.t;
            const std::uint8_t* in = picture.row(y);
            std::uint8_t* o = out->row(y);
            for (std::size_t x = 0; x < width; ++x) {
              const Tap& c = columns[x];
              const float w = line[c.low] + (line[c.high] - line[c.low]) * c.t;
              const float alpha = w * static_cast<float>(in[4 * x + 3]);
              const auto byte = static_cast<std::uint8_t>(std::clamp(alpha + 0.5f, 0.0f, 255.0f));
              if (byte == 0) continue;  // the buffer starts as 0: nothing of the background is left
              std::memcpy(o + 4 * x, in + 4 * x, 3);
              o[4 * x + 3] = byte;
            }
          }
        });
    return out;
  } catch (const std::bad_alloc&) {
    if (error) error->localizedDescription = "not enough memory for the masked picture";
  }
  return nullptr;
}

PixelBufferRef cropToVisible(const PixelBuffer& buffer) {
  std::size_t x0 = buffer.width(), x1 = 0, y0 = buffer.height(), y1 = 0;
  for (std::size_t y = 0; y < buffer.height(); ++y) {
    const std::uint8_t* row = buffer.row(y);
    for (std::size_t x = 0; x < buffer.width(); ++x) {
      if (row[4 * x + 3] == 0) continue;
      x0 = std::min(x0, x);
      x1 = std::max(x1, x + 1);
      y0 = std::min(y0, y);
      y1 = std::max(y1, y + 1);
    }
  }
  if (x1 <= x0 || y1 <= y0) return std::make_shared<PixelBuffer>(0, 0, PixelFormat::RGBA8);
  auto out = std::make_shared<PixelBuffer>(x1 - x0, y1 - y0, PixelFormat::RGBA8);
  for (std::size_t y = y0; y < y1; ++y) {
    std::memcpy(out->row(y - y0), buffer.row(y) + 4 * x0, 4 * (x1 - x0));
  }
  return out;
}

}  // namespace platform
