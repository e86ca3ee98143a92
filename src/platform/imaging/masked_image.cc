#include "platform/imaging/masked_image.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "platform/host/work_pool.h"
#include "platform/imaging/foreground_estimation.h"
#include "platform/imaging/guided_filter.h"
#include "platform/imaging/linear_taps.h"

namespace platform {
namespace {

// How far the colour line decides a pixel's alpha (see masked_image.h), from 0 to 1: by how far
// apart the subject's and the background's nearby colours are (RGB in [0, 1]),
float separationShare(float distance) {
  return std::clamp((distance - kLineSeparation) / kLineSeparationRange, 0.0f, 1.0f);
}
// and by how far the pixel's colour lies off the line between them.
float offLineShare(float distance) {
  return std::clamp(1.0f - (distance - kLineOffLine) / kLineOffLineRange, 0.0f, 1.0f);
}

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
  std::vector<float> subjectSums(3 * cw * ch), subjectWeights(cw * ch);
  std::vector<float> backgroundSums(3 * cw * ch), backgroundWeights(cw * ch);
  if (w == 0 || h == 0) return plan;
  host::forEachRange(ch, 16, 0, [&](std::size_t first, std::size_t last, int) {
    for (std::size_t y = first; y < last; ++y) {
      const std::size_t y0 = y * h / ch, y1 = std::max(y0 + 1, (y + 1) * h / ch);
      for (std::size_t x = 0; x < cw; ++x) {
        const std::size_t x0 = x * w / cw, x1 = std::max(x0 + 1, (x + 1) * w / cw);
        float sum[4] = {0, 0, 0, 0};
        const std::size_t cell = y * cw + x;
        for (std::size_t yy = y0; yy < y1; ++yy) {
          for (std::size_t xx = x0; xx < x1; ++xx) {
            const std::size_t p = yy * w + xx;
            for (std::size_t c = 0; c < 3; ++c) sum[c] += guide[3 * p + c];
            const float a = modelAlpha(&plan.alphaModel[4 * p], guide + 3 * p);
            sum[3] += a;
            const float sureSubject = std::clamp((a - kSureSubject) / kSureRamp, 0.0f, 1.0f);
            const float sureBackground =
                std::clamp((1.0f - kSureSubject - a) / kSureRamp, 0.0f, 1.0f);
            for (std::size_t c = 0; c < 3; ++c) {
              subjectSums[3 * cell + c] += sureSubject * guide[3 * p + c] * (1.0f / 255.0f);
              backgroundSums[3 * cell + c] += sureBackground * guide[3 * p + c] * (1.0f / 255.0f);
            }
            subjectWeights[cell] += sureSubject;
            backgroundWeights[cell] += sureBackground;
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
  plan.nearSubject = spreadColours(subjectSums, subjectWeights, plan.colourSize);
  plan.nearBackground = spreadColours(backgroundSums, backgroundWeights, plan.colourSize);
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
        plan.foreground.size() != 3 * cw * ch || plan.background.size() != 3 * cw * ch ||
        plan.nearSubject.size() != 3 * cw * ch || plan.nearBackground.size() != 3 * cw * ch) {
      if (error) *error = "the cut-out's plan does not match its size";
      return false;
    }
    const Backdrop backdrop = backdropFor(picture);
    // The colour line's share: none while the working grid is as fine as the picture (the
    // guided model then sees every pixel), all of it from kLineFineness picture pixels to a
    // working one.
    const float fineness = static_cast<float>(width) / static_cast<float>(ww);
    const float lineWeight = std::clamp((fineness - 1.0f) / (kLineFineness - 1.0f), 0.0f, 1.0f);
    const std::vector<LinearTap> columns = linearTaps(width, ww), rows = linearTaps(height, wh);
    const std::vector<LinearTap> colourColumns = linearTaps(width, cw),
                                 colourRows = linearTaps(height, ch);

    // Bands of rows on the work pool, each thread with the plan of one output row, still at the
    // plan's widths: the model (4 per working pixel) and the subject's and the background's
    // colours (3 each per colour pixel).
    const int threads = host::threadsForThisThread();
    const auto slots = static_cast<std::size_t>(threads);
    std::vector<std::vector<float>> models(slots, std::vector<float>(4 * ww));
    std::vector<std::vector<float>> colours(slots, std::vector<float>(12 * cw));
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
              float at[16];
              for (std::size_t k = 0; k < 4; ++k) at[k] = lo[k] + (hi[k] - lo[k]) * c.t;
              // The colour the network saw (over the backdrop where the picture is transparent).
              std::uint8_t seen[3];
              const std::uint8_t inAlpha = in[4 * x + 3];
              for (std::size_t k = 0; k < 3; ++k) {
                seen[k] = picture.hasAlpha ? static_cast<std::uint8_t>(std::nearbyint(seenValue(
                                                 in[4 * x + k], inAlpha, backdrop.rgb[k])))
                                           : in[4 * x + k];
              }
              float alpha = modelAlpha(at, seen);
              const auto blendColours = [&] {
                if (!colourBlended) {  // only rows with a partly transparent pixel need them
                  blend(plan.foreground, 3, cw, colourRows[y], colour, 12);
                  blend(plan.background, 3, cw, colourRows[y], colour + 3, 12);
                  blend(plan.nearSubject, 3, cw, colourRows[y], colour + 6, 12);
                  blend(plan.nearBackground, 3, cw, colourRows[y], colour + 9, 12);
                  colourBlended = true;
                }
                const LinearTap& cc = colourColumns[x];
                const float* clo = colour + 12 * cc.low;
                const float* chi = colour + 12 * cc.high;
                for (std::size_t k = 0; k < 12; ++k) at[4 + k] = clo[k] + (chi[k] - clo[k]) * cc.t;
              };
              float pixel[3];
              for (std::size_t k = 0; k < 3; ++k)
                pixel[k] = static_cast<float>(seen[k]) * (1.0f / 255.0f);
              // The colour line: where the pixel's colour lies between the subject's and the
              // background's nearby colours, its alpha is where it lies between them.
              float taken = 0.0f;  // how far the line decided
              if (lineWeight > 0.0f && alpha > 0.0f && alpha < 1.0f) {
                blendColours();
                float d[3], e[3], dd = 0, de = 0, ee = 0;
                for (std::size_t k = 0; k < 3; ++k) {
                  d[k] = at[10 + k] - at[13 + k];
                  e[k] = pixel[k] - at[13 + k];
                  dd += d[k] * d[k];
                  de += d[k] * e[k];
                  ee += e[k] * e[k];
                }
                // As far as the model gives the two colours the same alpha: where it tells them
                // apart already, it followed the picture's own edges at the working size.
                const float apart = std::abs(at[0] * d[0] + at[1] * d[1] + at[2] * d[2]);
                float share = lineWeight * separationShare(std::sqrt(dd)) *
                              std::clamp(1.0f - apart / kLineModelApart, 0.0f, 1.0f);
                if (share > 0.0f) {
                  // Beyond the subject's colour (a whisker brighter than the fur it grows from)
                  // is subject; beyond the background's only as far as it is the background's.
                  const float t = de / dd;
                  const float target = std::clamp(t, 0.0f, 1.0f);
                  const float off =
                      t <= 0.0f ? std::sqrt(ee) : std::sqrt(std::max(0.0f, ee - t * de));
                  share *= offLineShare(off);
                  // It adds alpha only where the network saw the subject at all.
                  if (target > alpha) share *= std::min(alpha / kLineAdds, 1.0f);
                  alpha += share * (target - alpha);
                  taken = share;
                }
              }
              const auto byte = static_cast<std::uint8_t>(
                  std::clamp(alpha * static_cast<float>(inAlpha) + 0.5f, 0.0f, 255.0f));
              if (byte == 0) continue;  // the buffer starts as 0: nothing of the background is left
              o[4 * x + 3] = byte;
              if (alpha * 255.0f + 0.5f >= 255.0f) {  // solid: the picture's own colour
                std::memcpy(o + 4 * x, in + 4 * x, 3);
                continue;
              }
              blendColours();
              // The subject's colour, from the estimates (the nearby colours as far as the line
              // decided the alpha), made to mix with the background's to the pixel's colour.
              for (std::size_t k = 0; k < 3; ++k) {
                const float f = at[4 + k] + taken * (at[10 + k] - at[4 + k]);
                const float b = at[7 + k] + taken * (at[13 + k] - at[7 + k]);
                o[4 * x + k] = static_cast<std::uint8_t>(
                    std::clamp(subjectColour(pixel[k], alpha, f, b) * 255.0f + 0.5f, 0.0f, 255.0f));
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
