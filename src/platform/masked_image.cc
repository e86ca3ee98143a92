/*
 * Cuts a subject out of a picture in two stages. The plan is fitted at a working size:
 * coefficients that turn a pixel's colour into alpha, plus estimates of the subject's and
 * background's colours there. Composing then resamples those planes to the picture's size and
 * evaluates them against its own pixels, so the edge follows full-size detail. Cropping is a
 * separate step that trims fully transparent margins.
 */
#include "platform/masked_image.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "platform/foreground_estimation.h"
#include "platform/guided_filter.h"
#include "platform/row_bands.h"

namespace platform {
namespace {

// Where output pixel i of `outputs` samples a line of `inputs` pixels: between input pixels
// `low` and `high` at `t` from low, pixel centres aligned.
struct Tap {
  std::size_t low;
  std::size_t high;
  float t;
};

// `inputs` must be at least 1, or inputs - 1 wraps. Positions beyond the outer centres clamp to
// the edge pixel, which also keeps low + 1 in range. Stretching 2 pixels to 4 gives positions
// -0.25, 0.25, 0.75 and 1.25: the ends copy pixels 0 and 1, the middle two blend them.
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

MaskedPicturePlan planMaskedPicture(const std::uint8_t* guide, const float* weights,
                                    WorkingSize size) {
  MaskedPicturePlan plan;
  plan.size = size;
  plan.alphaModel = guidedAlphaModel(guide, weights, size);
  // The alpha at the working size as the model gives it there, for the colour estimates.
  const std::size_t n = plan.alphaModel.size() / 4;
  std::vector<float> alpha(n);
  // The guide is packed RGB, 3 bytes a pixel, against 4 model coefficients.
  for (std::size_t p = 0; p < n; ++p) alpha[p] = modelAlpha(&plan.alphaModel[4 * p], guide + 3 * p);
  ForegroundEstimate estimate = estimateForeground(guide, alpha.data(), size);
  plan.foreground = std::move(estimate.foreground);
  plan.background = std::move(estimate.background);
  return plan;
}

PixelBufferRef composeMaskedPicture(const DecodedPicture& picture, const MaskedPicturePlan& plan,
                                    Error* error) {
  try {
    const std::size_t width = picture.width;
    const std::size_t height = picture.height;
    const auto ww = static_cast<std::size_t>(std::max(plan.size.width, 0));
    const auto wh = static_cast<std::size_t>(std::max(plan.size.height, 0));
    auto out = std::make_shared<PixelBuffer>(width, height, PixelFormat::RGBA8);
    // An empty picture or working size yields the blank buffer, not an error; negative sizes were
    // clamped to 0 above. Returning here also keeps a zero input count out of taps.
    if (width == 0 || height == 0 || ww == 0 || wh == 0) return out;
    const std::size_t n = ww * wh;
    // blend reads these planes through raw pointers, so their lengths must be settled before any
    // band runs.
    if (plan.alphaModel.size() != 4 * n || plan.foreground.size() != 3 * n ||
        plan.background.size() != 3 * n) {
      if (error) error->localizedDescription = "the cut-out's plan does not match its size";
      return nullptr;
    }
    const std::vector<Tap> columns = taps(width, ww);
    const std::vector<Tap> rows = taps(height, wh);

    // Each band's plan of one output row, still at the working width: per working pixel the
    // model (4), the subject's colour (3) and the background's (3).
    constexpr std::size_t kLine = 10;
    const std::size_t bands = bandCount(height);
    // One scratch line per band, so that bands running together never overwrite each other's.
    std::vector<std::vector<float>> lines(bands, std::vector<float>(kLine * ww));
    forRowBands(height, bands, [&](std::size_t band, std::size_t first, std::size_t last) {
      float* line = lines[band].data();
      for (std::size_t y = first; y < last; ++y) {
        const Tap& r = rows[y];
        // The vertical step, done once per output row; the horizontal step then reads just two
        // entries per pixel.
        const auto blend = [&](const std::vector<float>& plane, std::size_t k, std::size_t at) {
          const float* a = plane.data() + r.low * ww * k;
          const float* b = plane.data() + r.high * ww * k;
          for (std::size_t i = 0; i < ww; ++i) {
            for (std::size_t c = 0; c < k; ++c) {
              line[kLine * i + at + c] = a[k * i + c] + (b[k * i + c] - a[k * i + c]) * r.t;
            }
          }
        };
        blend(plan.alphaModel, 4, 0);
        blend(plan.foreground, 3, 4);
        blend(plan.background, 3, 7);
        const std::uint8_t* in = picture.row(y);
        std::uint8_t* o = out->row(y);
        for (std::size_t x = 0; x < width; ++x) {
          const Tap& c = columns[x];
          const float* lo = line + kLine * c.low;
          const float* hi = line + kLine * c.high;
          float at[kLine];
          for (std::size_t k = 0; k < 4; ++k) at[k] = lo[k] + (hi[k] - lo[k]) * c.t;
          // The colour the network saw: a transparent part over white.
          std::uint8_t seen[3];
          const std::uint8_t inAlpha = in[4 * x + 3];
          for (std::size_t k = 0; k < 3; ++k) {
            // Rounded to nearest: black at alpha 128 becomes 255 - 128 = 127, and alpha 0 gives
            // white whatever colour is stored.
            seen[k] =
                picture.hasAlpha
                    ? static_cast<std::uint8_t>(255 - ((255 - in[4 * x + k]) * inAlpha + 127) / 255)
                    : in[4 * x + k];
          }
          const float alpha = modelAlpha(at, seen);
          // Scaled by the picture's own alpha, so a pixel that was already transparent stays so.
          const auto byte = static_cast<std::uint8_t>(
              std::clamp(alpha * static_cast<float>(inAlpha) + 0.5f, 0.0f, 255.0f));
          if (byte == 0) continue;  // the buffer starts as 0: nothing of the background is left
          o[4 * x + 3] = byte;
          // Tests the cut-out's alpha alone, from about 0.998 up, so a translucent pixel wholly
          // inside the subject also keeps its stored colour.
          if (alpha * 255.0f + 0.5f >= 255.0f) {  // solid: the picture's own colour
            std::memcpy(o + 4 * x, in + 4 * x, 3);
            continue;
          }
          // The colour estimates matter for partly covered pixels alone, so their blending waits
          // until both exits above.
          for (std::size_t k = 4; k < kLine; ++k) at[k] = lo[k] + (hi[k] - lo[k]) * c.t;
          for (std::size_t k = 0; k < 3; ++k) {
            const float f = subjectColour(static_cast<float>(seen[k]) * (1.0f / 255.0f), alpha,
                                          at[4 + k], at[7 + k]);
            o[4 * x + k] = static_cast<std::uint8_t>(std::clamp(f * 255.0f + 0.5f, 0.0f, 255.0f));
          }
        }
      }
    });
    return out;
  } catch (const std::bad_alloc&) {
    if (error) error->localizedDescription = "not enough memory for the masked picture";
  }
  return nullptr;
}

// The bounds are half-open and start inverted: visible columns 3 to 5 give x0 = 3, x1 = 6 and
// width 3, while a picture with nothing visible leaves x1 at 0 and returns a 0 × 0 buffer, not
// null.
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
