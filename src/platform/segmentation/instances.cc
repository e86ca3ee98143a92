#include "platform/segmentation/instances.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>

namespace platform {
namespace {

// 8-connected components of the pixels for which `inside` holds. Returns the component of every
// pixel (-1 outside) and fills `areas`; components are numbered in raster order of their first
// pixel.
//
// Found from the rows' runs of inside pixels: each run is joined (union-find) with the runs of
// the row above that touch it, diagonals included; the components are then numbered in the
// order their first run comes in the rows, which is the order of their first pixels.
template <typename Inside>
std::vector<std::int32_t> components(int width, int height, Inside inside,
                                     std::vector<std::size_t>* areas) {
  if (width <= 0 || height <= 0) {
    areas->clear();
    return {};
  }
  const auto w = static_cast<std::size_t>(width);
  const std::size_t n = w * static_cast<std::size_t>(height);
  std::vector<std::int32_t> id(n, -1);
  areas->clear();
  struct Run {
    std::uint32_t row, begin, end;  // pixels [begin, end) of the row
  };
  std::vector<Run> runs;
  std::vector<std::uint32_t> parent;
  const auto root = [&](std::uint32_t r) {
    while (parent[r] != r) r = parent[r] = parent[parent[r]];
    return r;
  };
  std::size_t above = 0, aboveEnd = 0;  // the runs of the row above: [above, aboveEnd)
  for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y) {
    const std::size_t rowStart = runs.size();
    std::size_t touching = above;  // the first run above that may touch the next run here
    for (std::size_t x = 0; x < w;) {
      if (!inside(y * w + x)) {
        ++x;
        continue;
      }
      const std::size_t begin = x;
      while (x < w && inside(y * w + x)) ++x;
      const auto r = static_cast<std::uint32_t>(runs.size());
      runs.push_back({static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(begin),
                      static_cast<std::uint32_t>(x)});
      parent.push_back(r);
      // Runs above touch this one when they reach from begin - 1 to x (inclusive).
      while (touching < aboveEnd && runs[touching].end < begin) ++touching;
      for (std::size_t t = touching; t < aboveEnd && runs[t].begin <= x; ++t) {
        const std::uint32_t a = root(static_cast<std::uint32_t>(t)), b = root(r);
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
      }
    }
    above = rowStart;
    aboveEnd = runs.size();
  }
  std::vector<std::int32_t> number(runs.size(), -1);
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const std::uint32_t top = root(static_cast<std::uint32_t>(r));
    if (number[top] == -1) {
      number[top] = static_cast<std::int32_t>(areas->size());
      areas->push_back(0);
    }
    const std::int32_t c = number[top];
    const Run& run = runs[r];
    (*areas)[static_cast<std::size_t>(c)] += run.end - run.begin;
    std::fill(id.begin() + static_cast<std::ptrdiff_t>(run.row * w + run.begin),
              id.begin() + static_cast<std::ptrdiff_t>(run.row * w + run.end), c);
  }
  return id;
}

}  // namespace

std::vector<std::int32_t> componentsAtLeast(const float* values, float level, int width, int height,
                                            std::vector<std::size_t>* areas) {
  return components(
      width, height, [&](std::size_t p) { return values[p] >= level; }, areas);
}

namespace {

// The matte with the background's noise taken off, in [0, 1] (0 for a value that is no number).
float matteWeight(float m) {
  // Written as a negated comparison so that NaN, for which every comparison is false, also gives
  // 0. Above the floor the range is stretched back to [0, 1]: 0.505 becomes 0.495 / 0.99 = 0.5,
  // and 1 stays 1.
  if (!(m > kMatteNoiseFloor)) return 0.0f;
  return (std::min(m, 1.0f) - kMatteNoiseFloor) / (1.0f - kMatteNoiseFloor);
}

}  // namespace

InstanceLabels findInstances(const float* matte, int width, int height) {
  InstanceLabels result;
  result.width = width;
  result.height = height;
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  result.labels.assign(n, 0);
  if (n == 0) return result;

  std::vector<std::size_t> areas;
  std::vector<std::int32_t> region = components(
      width, height, [&](std::size_t p) { return matte[p] >= kMatteThreshold; }, &areas);
  const std::size_t largestSure = areas.empty() ? 0 : *std::max_element(areas.begin(), areas.end());
  // Faint subjects: the components at kFaintThreshold that hold no region, reach kFaintPeak and
  // are large enough beside the largest sure region become regions (and must then be as large
  // as any region, below).
  {
    std::vector<std::size_t> faintAreas;
    const std::vector<std::int32_t> faint = components(
        width, height, [&](std::size_t p) { return matte[p] >= kFaintThreshold; }, &faintAreas);
    std::vector<std::uint8_t> candidate(faintAreas.size(), 0);
    for (std::size_t p = 0; p < n; ++p) {
      if (faint[p] >= 0 && matte[p] >= kFaintPeak) candidate[faint[p]] = 1;
    }
    for (std::size_t p = 0; p < n; ++p) {
      if (region[p] >= 0 && faint[p] >= 0) candidate[faint[p]] = 0;
    }
    std::vector<std::int32_t> regionOfFaint(faintAreas.size(), -1);
    for (std::size_t f = 0; f < faintAreas.size(); ++f) {
      if (!candidate[f] || static_cast<double>(faintAreas[f]) <
                               kMinFaintShareOfLargest * static_cast<double>(largestSure)) {
        continue;
      }
      regionOfFaint[f] = static_cast<std::int32_t>(areas.size());
      areas.push_back(faintAreas[f]);
    }
    for (std::size_t p = 0; p < n; ++p) {
      if (faint[p] >= 0 && regionOfFaint[faint[p]] >= 0) region[p] = regionOfFaint[faint[p]];
    }
  }
  if (areas.empty()) return result;

  // Regions by decreasing area; equal areas keep raster order.
  std::vector<std::int32_t> order(areas.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::int32_t a, std::int32_t b) { return areas[a] > areas[b]; });
  // The largest region the network is sure of sets the least area of a subject (a faint one's,
  // when there is none).
  const double minArea =
      std::max(kMinRegionFraction * static_cast<double>(n),
               kMinRegionShareOfLargest *
                   static_cast<double>(largestSure > 0 ? largestSure : areas[order[0]]));

  // owner[r]: the region whose subject r is part of (itself when it is a subject), -1 dropped.
  std::vector<std::int32_t> owner(areas.size(), -1);
  bool fragments = false;
  for (std::size_t rank = 0; rank < order.size(); ++rank) {
    const std::int32_t r = order[rank];
    if (rank < static_cast<std::size_t>(kMaxInstances) &&
        static_cast<double>(areas[r]) >= minArea) {
      owner[r] = r;
    } else {
      fragments = true;
    }
  }

  if (fragments) {
    // A fragment joins the largest subject in its looser component (matte at kFragmentThreshold).
    std::vector<std::size_t> looseAreas;
    const std::vector<std::int32_t> loose = components(
        width, height, [&](std::size_t p) { return matte[p] >= kFragmentThreshold; }, &looseAreas);
    std::vector<std::int32_t> looseOfRegion(areas.size(), -1);
    for (std::size_t p = 0; p < n; ++p) {
      if (region[p] >= 0) looseOfRegion[region[p]] = loose[p];
    }
    std::vector<std::int32_t> subjectOfLoose(looseAreas.size(), -1);
    for (const std::int32_t r : order) {  // the largest subject comes first
      if (owner[r] == r && subjectOfLoose[looseOfRegion[r]] == -1) {
        subjectOfLoose[looseOfRegion[r]] = r;
      }
    }
    for (std::size_t r = 0; r < areas.size(); ++r) {
      if (owner[r] != static_cast<std::int32_t>(r)) owner[r] = subjectOfLoose[looseOfRegion[r]];
    }
  }

  // Subjects with their fragments, labelled by decreasing total area.
  std::vector<std::size_t> total(areas.size(), 0);
  for (std::size_t r = 0; r < areas.size(); ++r) {
    if (owner[r] >= 0) total[owner[r]] += areas[r];
  }
  std::vector<std::int32_t> subjects;
  for (const std::int32_t r : order) {
    if (owner[r] == r) subjects.push_back(r);
  }
  std::stable_sort(subjects.begin(), subjects.end(),
                   [&](std::int32_t a, std::int32_t b) { return total[a] > total[b]; });
  std::vector<std::uint8_t> labelOfSubject(areas.size(), 0);
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    labelOfSubject[subjects[i]] = static_cast<std::uint8_t>(i + 1);
    result.areas.push_back(total[subjects[i]]);
  }
  result.count = static_cast<int>(subjects.size());
  for (std::size_t p = 0; p < n; ++p) {
    if (region[p] >= 0 && owner[region[p]] >= 0)
      result.labels[p] = labelOfSubject[owner[region[p]]];
  }
  return result;
}

std::vector<std::uint8_t> nearestRegionMap(const std::uint8_t* labels, std::size_t labelStride,
                                           const float* matte, int width, int height) {
  const auto w = static_cast<std::size_t>(width);
  const std::size_t n = w * static_cast<std::size_t>(height);
  std::vector<std::uint8_t> nearest(n, 0);
  // Kept apart from `nearest`, where 0 can mean either not reached yet or owned by a dropped
  // region.
  std::vector<std::uint8_t> reached(n, 0);
  std::vector<std::uint32_t> queue;
  // A pixel is queued at most once, so this capacity is enough. Entries are 32-bit, which limits
  // the frame to 2^32 pixels.
  queue.reserve(n);
  for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t p = y * w + x;
      const std::uint8_t label = labels[y * labelStride + x];
      // Dropped regions are seeds too, with label 0; without them a neighbouring subject would
      // spread over them and make them visible again.
      if (label != 0 || matte[p] >= kMatteThreshold) {
        nearest[p] = label;
        reached[p] = 1;
        queue.push_back(static_cast<std::uint32_t>(p));
      }
    }
  }
  // Breadth first from every region at once: each pixel takes the region that reaches it first.
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::size_t p = queue[head];
    const std::size_t x = p % w;
    const std::size_t y = p / w;
    // The neighbourhood is cut at the frame's edges, so a step cannot wrap into the next row. It
    // includes the pixel itself, which is already reached.
    const std::size_t x0 = x > 0 ? x - 1 : x, x1 = x + 1 < w ? x + 1 : x;
    const std::size_t y0 = y > 0 ? y - 1 : y,
                      y1 = y + 1 < static_cast<std::size_t>(height) ? y + 1 : y;
    const std::uint8_t owner = nearest[p];
    for (std::size_t ny = y0; ny <= y1; ++ny) {
      for (std::size_t q = ny * w + x0; q <= ny * w + x1; ++q) {
        if (reached[q]) continue;
        reached[q] = 1;
        nearest[q] = owner;
        queue.push_back(static_cast<std::uint32_t>(q));
      }
    }
  }
  return nearest;
}

std::vector<float> instanceWeights(const std::uint8_t* labels, std::size_t labelStride,
                                   const float* matte, int width, int height,
                                   const bool selected[256]) {
  const auto w = static_cast<std::size_t>(width);
  const std::size_t n = w * static_cast<std::size_t>(height);
  // When every region is selected and none was dropped, every pixel's nearest region is a
  // selected one: the search can be skipped.
  bool everyRegionSelected = true;
  for (std::size_t y = 0; y < static_cast<std::size_t>(height) && everyRegionSelected; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const std::uint8_t label = labels[y * labelStride + x];
      // A labelled pixel ends the shortcut when its label is not selected, an unlabelled one when
      // its matte shows a dropped region.
      if (label != 0 ? !selected[label] : matte[y * w + x] >= kMatteThreshold) {
        everyRegionSelected = false;
        break;
      }
    }
  }
  const std::vector<std::uint8_t> nearest =
      everyRegionSelected ? std::vector<std::uint8_t>()
                          : nearestRegionMap(labels, labelStride, matte, width, height);
  std::vector<float> weights(n, 0.0f);
  for (std::size_t p = 0; p < n; ++p) {
    // The flag is tested first because `nearest` is empty when the search was skipped.
    if (!everyRegionSelected && (nearest[p] == 0 || !selected[nearest[p]])) continue;
    weights[p] = matteWeight(matte[p]);
  }
  return weights;
}

std::vector<float> selectionWeights(const std::vector<std::uint8_t>& nearest, const float* matte,
                                    const bool selected[256]) {
  std::vector<float> weights(nearest.size(), 0.0f);
  for (std::size_t p = 0; p < nearest.size(); ++p) {
    // Label 0 is excluded whatever selected[0] holds, so dropped regions and their surroundings
    // keep weight 0. The map does not depend on the selection, so one map can serve several
    // selections.
    if (nearest[p] == 0 || !selected[nearest[p]]) continue;
    weights[p] = matteWeight(matte[p]);
  }
  return weights;
}

}  // namespace platform
