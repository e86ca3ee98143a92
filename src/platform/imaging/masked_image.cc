#include "platform/imaging/masked_image.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "platform/host/linear_taps.h"
#include "platform/host/work_pool.h"
#include "platform/imaging/foreground_estimation.h"
#include "platform/imaging/guided_filter.h"

namespace platform {
namespace {

using host::LinearTap;

// Rows of the picture per piece of work.
constexpr std::size_t kRowsPerPiece = 32;

}  // namespace

MaskedPicturePlan planMaskedPicture(const std::uint8_t* guide, const float* weights,
                                    WorkingSize size) {
  MaskedPicturePlan plan;
  plan.size = size;
  plan.alphaModel = guidedAlphaModel(guide, weights, size);
  // The picture and the alpha the model gives at the working size, each mean of
  // kColourReduction² pixels, for the colour estimates.
  const auto w = static_cast<std::size_t>(std::max(size.width, 0));
  const auto h = static_cast<std::size_t>(std::max(size.height, 0));
  const std::size_t cw = std::max<std::size_t>(1, w / kColourReduction);
  const std::size_t ch = std::max<std::size_t>(1, h / kColourReduction);
  plan.colourSize = {static_cast<int>(cw), static_cast<int>(ch)};
  std::vector<std::uint8_t> colour(3 * cw * ch);
  std::vector<float> alpha(cw * ch);
  if (w == 0 || h == 0) return plan;
  host::forEachRange(ch, 16, 0, [&](std::size_t first, std::size_t last, int) {
    for (std::size_t y = first; y < last; ++y) {
      const std::size_t y0 = y * h / ch, y1 = std::max(y0 + 1, (y + 1) * h / ch);
      for (std::size_t x = 0; x < cw; ++x) {
        const std::size_t x0 = x * w / cw, x1 = std::max(x0 + 1, (x + 1) * w / cw);
        float sum[4] = {0, 0, 0, 0};
        for (std::size_t yy = y0; yy < y1; ++yy) {
          for (std::size_t xx = x0; xx < x1; ++xx) {
            const std::size_t p = yy * w + xx;
            for (std::size_t c = 0; c < 3; ++c) sum[c] += guide[3 * p + c];
            sum[3] += modelAlpha(&plan.alphaModel[4 * p], guide + 3 * p);
          }
        }
        const float inverse = 1.0f / static_cast<float>((y1 - y0) * (x1 - x0));
        for (std::size_t c = 0; c < 3; ++c) {
          colour[3 * (y * cw + x) + c] = static_cast<std::uint8_t>(sum[c] * inverse + 0.5f);
        }
        alpha[y * cw + x] = sum[3] * inverse;
      }
    }
  });
  ForegroundEstimate estimate = estimateForeground(colour.data(), alpha.data(), plan.colourSize);
  plan.foreground = std::move(estimate.foreground);
  plan.background = std::move(estimate.background);
  return plan;
}

bool composeMaskedPicture(const DecodedPicture& picture, const MaskedPicturePlan& plan,
                          std::uint8_t* out, std::size_t bytesPerRow, std::string* error) {
  try {
    const std::size_t width = picture.width;
    const std::size_t height = picture.height;
    const auto ww = static_cast<std::size_t>(std::max(plan.size.width, 0));
    const auto wh = static_cast<std::size_t>(std::max(plan.size.height, 0));
    if (width == 0 || height == 0 || ww == 0 || wh == 0) return true;
    const auto cw = static_cast<std::size_t>(std::max(plan.colourSize.width, 0));
    const auto ch = static_cast<std::size_t>(std::max(plan.colourSize.height, 0));
    if (plan.alphaModel.size() != 4 * ww * wh || cw == 0 || ch == 0 ||
        plan.foreground.size() != 3 * cw * ch || plan.background.size() != 3 * cw * ch) {
      if (error) *error = "the cut-out's plan does not match its size";
      return false;
    }
    const Backdrop backdrop = backdropFor(picture);
    const std::vector<LinearTap> columns = host::linearTaps(width, ww),
                                 rows = host::linearTaps(height, wh);
    const std::vector<LinearTap> colourColumns = host::linearTaps(width, cw),
                                 colourRows = host::linearTaps(height, ch);

    // Bands of rows on the work pool, each thread with the plan of one output row, still at the
    // plan's widths: the model (4 per working pixel) and the subject's and the background's
    // colours (3 each per colour pixel).
    const int threads = host::threadsForThisThread();
    const auto slots = static_cast<std::size_t>(threads);
    std::vector<std::vector<float>> models(slots, std::vector<float>(4 * ww));
    std::vector<std::vector<float>> colours(slots, std::vector<float>(6 * cw));
    constexpr std::uint8_t kNothing = 0, kSolid = 1, kMixed = 2;
    std::vector<std::vector<std::uint8_t>> states(slots, std::vector<std::uint8_t>(ww));
    host::forEachRange(
        height, kRowsPerPiece, threads, [&](std::size_t first, std::size_t last, int slot) {
          const auto band = static_cast<std::size_t>(slot);
          float* model = models[band].data();
          float* colour = colours[band].data();
          std::uint8_t* state = states[band].data();
          for (std::size_t y = first; y < last; ++y) {
            const auto blend = [](const std::vector<float>& plane, std::size_t k, std::size_t n,
                                  const LinearTap& r, float* line, std::size_t stride) {
              const float* a = plane.data() + r.low * n * k;
              const float* b = plane.data() + r.high * n * k;
              for (std::size_t i = 0; i < n; ++i) {
                for (std::size_t c = 0; c < k; ++c) {
                  line[stride * i + c] = a[k * i + c] + (b[k * i + c] - a[k * i + c]) * r.t;
                }
              }
            };
            blend(plan.alphaModel, 4, ww, rows[y], model, 4);
            // Where the model does not depend on the colour (a = 0, as it is wherever the window
            // is all background or all subject), its alpha is b alone: most pixels need no more.
            for (std::size_t i = 0; i < ww; ++i) {
              const float* m = model + 4 * i;
              const bool flat = m[0] == 0.0f && m[1] == 0.0f && m[2] == 0.0f;
              state[i] = !flat ? kMixed : m[3] <= 0.0f ? kNothing : m[3] >= 1.0f ? kSolid : kMixed;
            }
            bool colourBlended = false;
            const std::uint8_t* in = picture.row(y);
            std::uint8_t* o = out + y * bytesPerRow;
            for (std::size_t x = 0; x < width; ++x) {
              const LinearTap& c = columns[x];
              const std::uint8_t known = state[c.low] == state[c.high] ? state[c.low] : kMixed;
              if (known == kNothing) continue;
              if (known == kSolid) {
                if (in[4 * x + 3] != 0) std::memcpy(o + 4 * x, in + 4 * x, 4);
                continue;
              }
              const float* lo = model + 4 * c.low;
              const float* hi = model + 4 * c.high;
              float at[10];
              for (std::size_t k = 0; k < 4; ++k) at[k] = lo[k] + (hi[k] - lo[k]) * c.t;
              // The colour the network saw (over the backdrop where the picture is transparent).
              std::uint8_t seen[3];
              const std::uint8_t inAlpha = in[4 * x + 3];
              for (std::size_t k = 0; k < 3; ++k) {
                seen[k] = picture.hasAlpha ? static_cast<std::uint8_t>(std::nearbyint(seenValue(
                                                 in[4 * x + k], inAlpha, backdrop.rgb[k])))
                                           : in[4 * x + k];
              }
              const float alpha = modelAlpha(at, seen);
              const auto byte = static_cast<std::uint8_t>(
                  std::clamp(alpha * static_cast<float>(inAlpha) + 0.5f, 0.0f, 255.0f));
              if (byte == 0) continue;  // the buffer starts as 0: nothing of the background is left
              o[4 * x + 3] = byte;
              if (alpha * 255.0f + 0.5f >= 255.0f) {  // solid: the picture's own colour
                std::memcpy(o + 4 * x, in + 4 * x, 3);
                continue;
              }
              if (!colourBlended) {  // only rows with a partly transparent pixel need the colours
                blend(plan.foreground, 3, cw, colourRows[y], colour, 6);
                blend(plan.background, 3, cw, colourRows[y], colour + 3, 6);
                colourBlended = true;
              }
              const LinearTap& cc = colourColumns[x];
              const float* clo = colour + 6 * cc.low;
              const float* chi = colour + 6 * cc.high;
              for (std::size_t k = 0; k < 6; ++k) at[4 + k] = clo[k] + (chi[k] - clo[k]) * cc.t;
              for (std::size_t k = 0; k < 3; ++k) {
                const float f = subjectColour(static_cast<float>(seen[k]) * (1.0f / 255.0f), alpha,
                                              at[4 + k], at[7 + k]);
                o[4 * x + k] =
                    static_cast<std::uint8_t>(std::clamp(f * 255.0f + 0.5f, 0.0f, 255.0f));
              }
            }
          }
        });
    return true;
  } catch (const std::bad_alloc&) {
    if (error) *error = "not enough memory for the masked picture";
  }
  return false;
}

}  // namespace platform
