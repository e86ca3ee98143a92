// The refined matte: the network's matte made solid inside its subjects, its background haze
// and specks faded, its edge moved out to the subject's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

// The network's matte is soft where the subject is solid but the network unsure (a cat's chest at
// 0.7, a dolphin at 0.55), it leaves faint haze and specks in the background, and its edge lies a
// little inside the subject's. The refined matte, at the same size:
//
// 1. Only what is connected to a subject stays: each pixel keeps the highest level at which it
//    is joined to a subject region (8-neighbour paths, the lowest matte along the path); a speck
//    or a haze joined only through the background's near-zero values fades to those values.
// 2. An edge curve, clamp((m - kRefineEdgeLow) / (kRefineEdgeHigh - kRefineEdgeLow)): the noise
//    below kRefineEdgeLow goes, a matte of kRefineEdgeHigh or more is solid, and in between the
//    matte keeps its gradation (hair and fur stay soft) about the network's own half level.
// 3. The interior is solid: a pixel joined to a subject at kRefineSupport or more and at least
//    kRefineInteriorDepth working pixels away from anything less is lifted to
//    clamp((l - kRefineLiftLow) / (kRefineLiftHigh - kRefineLiftLow)), and on the way in from the
//    support's edge in proportion to the depth. Its level l is the higher of its own matte and
//    the mean over the (2 kRefineLiftRadius + 1)² working pixels about it: where the network sees
//    a dark or textured part of a subject at 0.2 to 0.5, varying from pixel to pixel with the
//    texture, the part is solid as a whole rather than a mottled haze. That is for parts of the
//    support (8-connected) that hold something the network is sure of (kMatteThreshold); a faint
//    subject of its own, which the network is nowhere sure of, is lifted only as far as it is
//    seen, to clamp((m - kRefineFaintLiftLow) / (kRefineFaintLiftHigh - kRefineFaintLiftLow)).
//    Gaps in hair or fur, where the matte falls below kRefineSupport, keep the support's edge
//    close by and so stay soft.
inline constexpr float kRefineEdgeLow = 0.1f;
inline constexpr float kRefineEdgeHigh = 0.9f;
inline constexpr float kRefineSupport = 0.2f;
inline constexpr float kRefineInteriorDepth = 6.0f;
inline constexpr float kRefineLiftLow = kRefineSupport;
inline constexpr float kRefineLiftHigh = 0.3f;
inline constexpr int kRefineLiftRadius = 4;
inline constexpr float kRefineFaintLiftLow = 0.15f;
inline constexpr float kRefineFaintLiftHigh = 0.45f;

// `subjects` marks the subject regions (any label above 0), row stride `subjectStride`; the
// matte and the result are width × height, row-major, values in [0, 1].
std::vector<float> refineMatte(const float* matte, const std::uint8_t* subjects,
                               std::size_t subjectStride, int width, int height);

}  // namespace platform
