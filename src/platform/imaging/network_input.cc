#include "platform/imaging/network_input.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include <glib.h>

#include "platform/host/work_pool.h"
#include "platform/imaging/network_values.h"
#include "platform/imaging/resample_kernels.h"

namespace platform {
namespace {

// libvips' own reduction takes 0.4–0.6 s for a 12-megapixel photo with its vector code off
// (which, on, writes executable files into $HOME); this one does the same filtering, straight
// into the network's floats, in about 0.15 s on two threads.

constexpr double kLobes = 3;

// Input rows per piece of work, at least.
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

// Row y of the picture filtered along x into `out`: four floats (R, G, B, unused) per output
// column, a picture with transparency over `backdrop`. `line` holds the row as floats meanwhile.
void filterRow(const resample::Kernels& kernels, const DecodedPicture& picture,
               const Backdrop& backdrop, std::size_t y, const Filter& fx, float* line, float* out) {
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
    kernels.widen(in, 4 * width, line);
  }
  kernels.alongX(line, fx.first.data(), fx.weights.data(), static_cast<std::size_t>(fx.taps),
                 fx.first.size(), out);
}

// Output row y of `fy` into `planes` (3 planes of `plane` floats, `width` wide) from the rows
// filtered along x that it reads, rows[0 .. taps); `sum` holds 4 × width floats meanwhile.
void filterColumn(const resample::Kernels& kernels, const Filter& fy, std::size_t y,
                  const float* const* rows, std::size_t width, float* sum, float* planes,
                  std::size_t plane) {
  const auto taps = static_cast<std::size_t>(fy.taps);
  kernels.alongY(rows, fy.weights.data() + y * taps, taps, 4 * width, sum);
  kernels.toPlanes(sum, width, planes + y * width, plane);
}

bool sizesFit(const DecodedPicture& picture, WorkingSize size) {
  constexpr std::size_t kMaxSide = 1 << 24;
  return picture.width != 0 && picture.height != 0 && size.width > 0 && size.height > 0 &&
         picture.width <= kMaxSide && picture.height <= kMaxSide &&
         static_cast<std::size_t>(size.width) <= kMaxSide &&
         static_cast<std::size_t>(size.height) <= kMaxSide;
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

namespace {

// One size the picture is scaled to: its filter along y and the planes it fills.
struct ScaledSize {
  Filter fy;
  float* planes = nullptr;
  std::size_t plane = 0;
};

// The picture scaled to `sizes`, all `width` wide, through one filter along x: each input row
// is filtered along x once for all of them (but for the rows at the edges of the pieces), and
// each output row of each size along y from those rows, kept in a ring.
//
// A piece is a band of input rows: it makes the output rows of every size whose filter along y
// starts in the band, in order of the last input row each reads, filtering the rows it needs
// from the first of them on; the ring holds the last `taps` rows filtered (the most any size
// reads), so each output row finds all of its rows there. The ring, the row as floats and the
// sums belong to the thread (its slot).
void scaleRows(const resample::Kernels& kernels, const DecodedPicture& picture,
               const Backdrop& backdrop, const Filter& fx, std::size_t width,
               std::vector<ScaledSize>& sizes) {
  std::size_t taps = 0;
  for (const ScaledSize& size : sizes)
    taps = std::max(taps, static_cast<std::size_t>(size.fy.taps));
  const int threads = host::threadsForThisThread();
  const auto slots = static_cast<std::size_t>(threads);
  const std::size_t rowFloats = 4 * width;
  std::vector<std::vector<float>> rings(slots, std::vector<float>(taps * rowFloats));
  std::vector<std::vector<float>> lines(slots, std::vector<float>(4 * picture.width));
  std::vector<std::vector<float>> sums(slots, std::vector<float>(rowFloats));
  std::vector<std::vector<const float*>> reads(slots, std::vector<const float*>(taps));
  // Bands of a few times the filter's reach (each band filters about `taps` rows its
  // neighbour filters too), and enough of them for every thread to take several.
  const std::size_t band = std::max({kRowsPerPiece, 4 * taps, picture.height / (8 * slots)});
  host::forEachRange(picture.height, band, threads, [&](std::size_t r0, std::size_t r1, int slot) {
    const auto s = static_cast<std::size_t>(slot);
    float* ring = rings[s].data();
    const float** rows = reads[s].data();
    // Per size, the output rows [next, last) whose filter starts in [r0, r1).
    std::vector<std::size_t> next(sizes.size()), last(sizes.size());
    std::size_t start = r1;  // the first input row any of them reads
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const std::vector<int>& first = sizes[i].fy.first;
      next[i] = static_cast<std::size_t>(
          std::lower_bound(first.begin(), first.end(), static_cast<int>(r0)) - first.begin());
      last[i] = static_cast<std::size_t>(
          std::lower_bound(first.begin(), first.end(), static_cast<int>(r1)) - first.begin());
      if (next[i] < last[i]) start = std::min(start, static_cast<std::size_t>(first[next[i]]));
    }
    std::size_t filtered = start;  // the input rows [start, filtered) are done
    for (;;) {
      // The output row that reads the lowest last input row.
      std::size_t pick = sizes.size(), end = 0;
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        if (next[i] == last[i]) continue;
        const Filter& fy = sizes[i].fy;
        const std::size_t e = static_cast<std::size_t>(fy.first[next[i]] + fy.taps);
        if (pick == sizes.size() || e < end) pick = i, end = e;
      }
      if (pick == sizes.size()) break;
      for (; filtered < end; ++filtered) {
        filterRow(kernels, picture, backdrop, filtered, fx, lines[s].data(),
                  ring + (filtered % taps) * rowFloats);
      }
      ScaledSize& size = sizes[pick];
      const std::size_t y = next[pick]++;
      const auto first = static_cast<std::size_t>(size.fy.first[y]);
      for (std::size_t k = 0; k < static_cast<std::size_t>(size.fy.taps); ++k) {
        rows[k] = ring + ((first + k) % taps) * rowFloats;
      }
      filterColumn(kernels, size.fy, y, rows, width, sums[s].data(), size.planes, size.plane);
    }
  });
}

// The picture scaled to `count` sizes of one width into `inputs`, as makeNetworkInput says.
bool scaleToSizes(const DecodedPicture& picture, const WorkingSize* sizes,
                  NetworkInput* const* inputs, std::size_t count, std::string* error) {
  for (std::size_t i = 0; i < count; ++i) {
    if (!sizesFit(picture, sizes[i]) || sizes[i].width != sizes[0].width) {
      if (error) *error = "the picture is empty";
      return false;
    }
  }
  try {
    const Backdrop backdrop = backdropFor(picture);
    const Filter fx = makeFilter(static_cast<int>(picture.width), sizes[0].width);
    const auto width = static_cast<std::size_t>(sizes[0].width);
    std::vector<ScaledSize> scaled(count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t plane = width * static_cast<std::size_t>(sizes[i].height);
      inputs[i]->size = sizes[i];
      inputs[i]->planes.assign(3 * plane, 0.0f);
      scaled[i].fy = makeFilter(static_cast<int>(picture.height), sizes[i].height);
      scaled[i].planes = inputs[i]->planes.data();
      scaled[i].plane = plane;
    }
    scaleRows(resample::kernelsInUse(), picture, backdrop, fx, width, scaled);
    return true;
  } catch (const std::bad_alloc&) {
    if (error) *error = "not enough memory to scale the picture";
  }
  return false;
}

}  // namespace

bool makeNetworkInput(const DecodedPicture& picture, WorkingSize size, NetworkInput* input,
                      std::string* error) {
  return scaleToSizes(picture, &size, &input, 1, error);
}

bool makeNetworkInputs(const DecodedPicture& picture, WorkingSize size, NetworkInput* input,
                       WorkingSize other, NetworkInput* otherInput, std::string* error) {
  if (size.width != other.width) {
    return makeNetworkInput(picture, size, input, error) &&
           makeNetworkInput(picture, other, otherInput, error);
  }
  const WorkingSize sizes[2] = {size, other};
  NetworkInput* const inputs[2] = {input, otherInput};
  return scaleToSizes(picture, sizes, inputs, 2, error);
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
      out[step * p + c] = fromNetworkValue(input.planes[c * plane + p]);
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
