// The subjects of a matte: its regions labelled as instances (specks dropped, fragments joined,
// faint subjects kept as their own), and each working pixel's weight for the instances selected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

// A pixel whose matte is at least this belongs to a subject.
inline constexpr float kMatteThreshold = 0.5f;
// A region smaller than kMinRegionFraction of the frame, or than kMinRegionShareOfLargest of the
// largest region, is no subject of its own. It joins the largest subject it touches at a matte
// of kFragmentThreshold or more (the loose part of an ear or a tail, a foot below a thin leg);
// else it is a speck and dropped.
inline constexpr float kFragmentThreshold = 0.25f;
// A subject the network sees only faintly (a second car behind the first, a drum two people
// hold) is a region of its own too: pixels of kFaintThreshold or more, none of them at
// kMatteThreshold, reaching kFaintPeak somewhere, and at least kMinFaintShareOfLargest of the
// largest region the network is sure of. A haze in the background stays below kFaintPeak, a
// faint speck is too small.
inline constexpr float kFaintThreshold = 0.25f;
inline constexpr float kFaintPeak = 0.35f;
inline constexpr double kMinFaintShareOfLargest = 0.03;
inline constexpr double kMinRegionFraction = 0.0005;
inline constexpr double kMinRegionShareOfLargest = 0.01;
inline constexpr int kMaxInstances = 255;
// Matte values below this are the network's noise in the background; the alpha is formed from
// max(0, (m - floor) / (1 - floor)), so that no faint speck far from the subject stays visible.
inline constexpr float kMatteNoiseFloor = 0.01f;

// The subjects of a matte: labels 1..count in order of decreasing area, 0 elsewhere. A faint
// subject's label covers its pixels of kFaintThreshold or more.
struct InstanceLabels {
  int width = 0;
  int height = 0;
  int count = 0;
  std::vector<std::uint8_t> labels;  // width × height, row-major
  std::vector<std::size_t> areas;    // areas[label - 1], in pixels
};

InstanceLabels findInstances(const float* matte, int width, int height);

// The 8-connected components of the pixels of `values` (width × height) at `level` or above:
// each pixel's component (-1 below the level), numbered in raster order of their first pixels,
// and each component's area in `areas`.
std::vector<std::int32_t> componentsAtLeast(const float* values, float level, int width, int height,
                                            std::vector<std::size_t>* areas);

// For every pixel, the label of the nearest region (8-neighbour steps): a labelled pixel is its
// own; a region that the matte shows (at least kMatteThreshold) but that has no label is a
// dropped region and owns its surroundings with label 0. All 0 when there is no region at all.
std::vector<std::uint8_t> nearestRegionMap(const std::uint8_t* labels, std::size_t labelStride,
                                           const float* matte, int width, int height);

// The weight of each working pixel in the final alpha: the matte with the noise floor taken
// off where the pixel's nearest region is selected, 0 elsewhere.
std::vector<float> selectionWeights(const std::vector<std::uint8_t>& nearest, const float* matte,
                                    const bool selected[256]);

// selectionWeights of nearestRegionMap in one step, skipping the search for the nearest region
// when every region is selected and none was dropped (one subject, the whole selection).
std::vector<float> instanceWeights(const std::uint8_t* labels, std::size_t labelStride,
                                   const float* matte, int width, int height,
                                   const bool selected[256]);

}  // namespace platform
