#include "platform/imaging/network_input.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include <glib.h>

#include "platform/host/work_pool.h"

namespace platform {
namespace {

// libvips' own reduction takes 0.4–0.6 s for a 12-megapixel photo with its vector code off
// (which, on, writes executable files into $HOME); this one does the same filtering, straight
// into the network's floats, in about 0.15 s on two threads.

constexpr double kLobes = 3;

// Output rows per piece of work: each piece filters along x the input rows its first output
// row reads (twice Lanczos' reach) anew, a few per cent more work for many more pieces.
constexpr std::size_t kRowsPerPiece = 32;

double lanczos3(double x) {
  x = std::abs(x);
  if (x >= kLobes) return 0;
  if (x < 1e-9) return 1;
  const double px = M_PI * x;
  return kLobes * std::sin(px) * std::sin(px / kLobes) / (px * px);
}

// One axis of the filter: output pixel i is the weighted sum of `taps` input pixels from
// first[i], weights[i × taps ...], which add up to 1.
struct Filter {
  int taps = 0;
  std::vector<int> first;
  std::vector<float> weights;
};

Filter makeFilter(int inputs, int outputs) {
  const double scale = static_cast<double>(inputs) / outputs;
  const double widen = std::max(scale, 1.0);  // reductions widen the kernel: antialiased
  const double support = kLobes * widen;
  Filter f;
  f.taps = std::min(inputs, static_cast<int>(std::ceil(2 * support)) + 1);
  f.first.resize(static_cast<std::size_t>(outputs));
  f.weights.resize(static_cast<std::size_t>(outputs) * static_cast<std::size_t>(f.taps));
  for (int i = 0; i < outputs; ++i) {
    // Input pixel j covers [j, j + 1); output pixel i's centre falls at (i + 0.5) × scale.
    const double centre = (i + 0.5) * scale;
    const int first =
        std::clamp(static_cast<int>(std::floor(centre - support)), 0, inputs - f.taps);
    float* w = f.weights.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(f.taps);
    double sum = 0;
    for (int k = 0; k < f.taps; ++k) sum += lanczos3((first + k + 0.5 - centre) / widen);
    for (int k = 0; k < f.taps; ++k) {
      w[k] = static_cast<float>(lanczos3((first + k + 0.5 - centre) / widen) / sum);
    }
    f.first[static_cast<std::size_t>(i)] = first;
  }
  return f;
}

// One pixel's four channels as one vector register.
typedef float Pixel __attribute__((vector_size(16)));

Pixel load(const float* p) {
  Pixel v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Row y of the picture filtered along x into `out`: four floats (R, G, B, unused) per output
// column, a picture with transparency over `backdrop`. `line` holds the row as floats meanwhile.
void filterRow(const DecodedPicture& picture, const Backdrop& backdrop, std::size_t y,
               const Filter& fx, float* line, float* out) {
  const std::uint8_t* in = picture.row(y);
  const std::size_t width = picture.width;
  if (picture.hasAlpha) {
    for (std::size_t x = 0; x < width; ++x) {
      for (std::size_t c = 0; c < 3; ++c) {
        line[4 * x + c] = seenValue(in[4 * x + c], in[4 * x + 3], backdrop.rgb[c]);
      }
      line[4 * x + 3] = 0.0f;
    }
  } else {
    for (std::size_t i = 0; i < 4 * width; ++i) line[i] = static_cast<float>(in[i]);
  }
  const auto taps = static_cast<std::size_t>(fx.taps);
  for (std::size_t x = 0; x < fx.first.size(); ++x) {
    const float* w = fx.weights.data() + x * taps;
    const float* p = line + 4 * static_cast<std::size_t>(fx.first[x]);
    // Four sums side by side: one would wait on each addition before the next.
    Pixel acc[4] = {};
    std::size_t k = 0;
    for (; k + 4 <= taps; k += 4) {
      for (std::size_t j = 0; j < 4; ++j) acc[j] += w[k + j] * load(p + 4 * (k + j));
    }
    for (; k < taps; ++k) acc[0] += w[k] * load(p + 4 * k);
    const Pixel sum = (acc[0] + acc[1]) + (acc[2] + acc[3]);
    std::memcpy(out + 4 * x, &sum, sizeof sum);
  }
}

float normalised(float v) {
  return (std::clamp(std::nearbyint(v), 0.0f, 255.0f) - 128.0f) * (1.0f / 256.0f);
}

}  // namespace

Backdrop backdropFor(const DecodedPicture& picture) {
  Backdrop backdrop;
  if (!picture.hasAlpha || picture.width == 0 || picture.height == 0) return backdrop;
  // Candidates in order of preference on a tie: mid-grey (the network's zero input), white,
  // black. A visible pixel counts against each candidate that all its channels come within
  // kNear of, weighted by its alpha; on a large picture every few rows and columns are read.
  constexpr std::uint8_t kCandidates[3] = {128, 255, 0};
  constexpr int kNear = 48;
  const std::size_t step = std::max<std::size_t>(
      1, static_cast<std::size_t>(std::sqrt(static_cast<double>(picture.width) *
                                            static_cast<double>(picture.height) / 1e6)));
  double near[3] = {0, 0, 0};
  for (std::size_t y = step / 2; y < picture.height; y += step) {
    const std::uint8_t* row = picture.row(y);
    for (std::size_t x = step / 2; x < picture.width; x += step) {
      const std::uint8_t* p = row + 4 * x;
      if (p[3] == 0) continue;
      for (std::size_t k = 0; k < 3; ++k) {
        const int c = kCandidates[k];
        if (std::abs(p[0] - c) < kNear && std::abs(p[1] - c) < kNear && std::abs(p[2] - c) < kNear)
          near[k] += p[3];
      }
    }
  }
  const std::size_t best =
      static_cast<std::size_t>(std::min_element(near, near + 3) - near);  // the first of equal ones
  std::fill(backdrop.rgb, backdrop.rgb + 3, kCandidates[best]);
  return backdrop;
}

WorkingSize aspectPreservingSize(std::size_t pictureWidth, std::size_t pictureHeight,
                                 int longSide) {
  const double w = static_cast<double>(std::max<std::size_t>(pictureWidth, 1));
  const double h = static_cast<double>(std::max<std::size_t>(pictureHeight, 1));
  const double scale = static_cast<double>(longSide) / std::max(w, h);
  const auto side = [](double v) {
    return std::max(32, static_cast<int>(std::lround(v / 32)) * 32);
  };
  return {side(w * scale), side(h * scale)};
}

WorkingSize workingSizeFor(std::size_t pictureWidth, std::size_t pictureHeight) {
  return aspectPreservingSize(pictureWidth, pictureHeight, kWorkingSide);
}

bool makeNetworkInput(const DecodedPicture& picture, NetworkInput* input, std::string* error) {
  return makeNetworkInput(picture, workingSizeFor(picture.width, picture.height), input, error);
}

bool makeNetworkInput(const DecodedPicture& picture, WorkingSize size, NetworkInput* input,
                      std::string* error) {
  constexpr std::size_t kMaxSide = 1 << 24;
  if (picture.width == 0 || picture.height == 0 || size.width <= 0 || size.height <= 0 ||
      picture.width > kMaxSide || picture.height > kMaxSide ||
      static_cast<std::size_t>(size.width) > kMaxSide ||
      static_cast<std::size_t>(size.height) > kMaxSide) {
    if (error) *error = "the picture is empty";
    return false;
  }
  try {
    const Backdrop backdrop = backdropFor(picture);
    const Filter fx = makeFilter(static_cast<int>(picture.width), size.width);
    const Filter fy = makeFilter(static_cast<int>(picture.height), size.height);
    const auto outW = static_cast<std::size_t>(size.width);
    const auto outH = static_cast<std::size_t>(size.height);
    const std::size_t plane = outW * outH;
    input->size = size;
    input->planes.assign(3 * plane, 0.0f);
    float* planes = input->planes.data();

    // Each piece of output rows keeps the rows filtered along x that its filter along y reads,
    // in a ring of `taps` lines: within a piece, input rows are filtered once each, in order.
    // The ring, the row as floats and the sums belong to the thread (its slot).
    const auto taps = static_cast<std::size_t>(fy.taps);
    const int threads = host::threadsForThisThread();
    const auto slots = static_cast<std::size_t>(threads);
    std::vector<std::vector<float>> rings(slots, std::vector<float>(taps * 4 * outW));
    std::vector<std::vector<float>> lines(slots, std::vector<float>(4 * picture.width));
    std::vector<std::vector<float>> sums(slots, std::vector<float>(4 * outW));
    host::forEachRange(
        outH, kRowsPerPiece, threads, [&](std::size_t firstRow, std::size_t lastRow, int slot) {
          const auto s = static_cast<std::size_t>(slot);
          float* ring = rings[s].data();
          float* sum = sums[s].data();
          float* line = lines[s].data();
          std::size_t next = 0;  // the next input row to filter
          for (std::size_t y = firstRow; y < lastRow; ++y) {
            const auto first = static_cast<std::size_t>(fy.first[y]);
            next = std::max(next, first);
            for (; next < first + taps; ++next) {
              filterRow(picture, backdrop, next, fx, line, ring + (next % taps) * 4 * outW);
            }
            const float* w = fy.weights.data() + y * taps;
            std::fill(sum, sum + 4 * outW, 0.0f);
            for (std::size_t k = 0; k < taps; ++k) {
              const float* r = ring + ((first + k) % taps) * 4 * outW;
              const float wk = w[k];
              for (std::size_t i = 0; i < 4 * outW; ++i) sum[i] += wk * r[i];
            }
            for (std::size_t x = 0; x < outW; ++x) {
              for (std::size_t c = 0; c < 3; ++c) {
                planes[c * plane + y * outW + x] = normalised(sum[4 * x + c]);
              }
            }
          }
        });
    return true;
  } catch (const std::bad_alloc&) {
    if (error) *error = "not enough memory to scale the picture";
  }
  return false;
}

namespace {

// The input's pixels as 8-bit values into `out`, `step` bytes per pixel (its first three R, G,
// B); false when the planes do not match the input's size.
bool writeInputPixels(const NetworkInput& input, std::uint8_t* out, std::size_t step) {
  const std::size_t plane = static_cast<std::size_t>(std::max(input.size.width, 0)) *
                            static_cast<std::size_t>(std::max(input.size.height, 0));
  if (plane == 0 || input.planes.size() != 3 * plane) return false;
  for (std::size_t p = 0; p < plane; ++p) {
    for (std::size_t c = 0; c < 3; ++c) {
      const float v = input.planes[c * plane + p] * 256.0f + 128.0f;  // a whole number
      out[step * p + c] = static_cast<std::uint8_t>(std::clamp(std::nearbyint(v), 0.0f, 255.0f));
    }
  }
  return true;
}

}  // namespace

bool rescaleNetworkInput(const NetworkInput& from, WorkingSize size, NetworkInput* input,
                         std::string* error) {
  DecodedPicture picture;
  picture.width = static_cast<std::size_t>(std::max(from.size.width, 0));
  picture.height = static_cast<std::size_t>(std::max(from.size.height, 0));
  const std::size_t pixels = picture.width * picture.height;
  if (pixels == 0 || from.planes.size() != 3 * pixels) {
    if (error) *error = "the picture is empty";
    return false;
  }
  picture.pixels.reset(static_cast<std::uint8_t*>(g_try_malloc(4 * pixels)));
  if (!picture.pixels) {
    if (error) *error = "not enough memory to scale the picture";
    return false;
  }
  std::uint8_t* rgba = picture.pixels.get();
  writeInputPixels(from, rgba, 4);
  for (std::size_t p = 0; p < pixels; ++p) rgba[4 * p + 3] = 255;
  return makeNetworkInput(picture, size, input, error);
}

std::vector<std::uint8_t> inputPixels(const NetworkInput& input) {
  const std::size_t plane = static_cast<std::size_t>(std::max(input.size.width, 0)) *
                            static_cast<std::size_t>(std::max(input.size.height, 0));
  std::vector<std::uint8_t> pixels(3 * plane);
  if (!writeInputPixels(input, pixels.data(), 3)) return {};
  return pixels;
}

}  // namespace platform
