#pragma once

// The person detector's heads decoded into people, as the detector's own graph does after them
// (its peak finding, top-k and gathering, written out here instead of run as operators).
//
// The heads are one tensor, NCHW, at a quarter of the network input's height and width (a cell
// is 4 × 4 input pixels), its channels in this order:
//   kCentre               1: how likely a person's centre is in the cell (0 to 1)
//   kBoxSize              2: the person's box height and width, in cells
//   kBoxOffset            2: the box centre's offset from the cell, down and across, in cells
//   kKeypointHeatmap     17: how likely each keypoint is in the cell (0 to 1)
//   kKeypointRegression  34: each keypoint's place from the centre's cell, down and across
//   kKeypointOffset      34: each keypoint's offset within its own cell, down and across
//
// The graph keeps the 6 likeliest centres that are the largest in their 5 × 5 neighbourhood,
// and for each: its box from the centre's size and offset; each keypoint at the cell inside the
// box where the keypoint heatmap, weighed by the distance from the regressed place, is largest,
// moved by that cell's offset, with that weighed heat (the largest over all candidates at the
// cell) as its score; the person's score is the centre's times the mean of the keypoint scores
// above 0.127.

#include <vector>

#include "platform/segmentation/detections.h"

namespace platform {

inline constexpr int kMaxPeople = 6;
inline constexpr int kCentre = 0;
inline constexpr int kBoxSize = 1;
inline constexpr int kBoxOffset = 3;
inline constexpr int kKeypointHeatmap = 5;
inline constexpr int kKeypointRegression = kKeypointHeatmap + static_cast<int>(kBodyPoints);
inline constexpr int kKeypointOffset = kKeypointRegression + 2 * static_cast<int>(kBodyPoints);
inline constexpr int kPoseHeads = kKeypointOffset + 2 * static_cast<int>(kBodyPoints);
// Input pixels per cell, down and across.
inline constexpr int kCellPixels = 4;

// The `count` candidates of heads for `height` × `width` cells (at least `count` of them), the
// likeliest first: box and keypoints in fractions of the network input (keypoints may fall
// slightly outside it), kBodyPoints keypoints each. Candidates the picture does not fill have
// scores near 0. The graph keeps kMaxPeople; more candidates are the same first ones and the
// next peaks after them (a keypoint's score is the largest heat any candidate weighs at its
// cell, so the first ones' scores may rise, never their boxes or places).
std::vector<Detection> decodePoses(const float* heads, int height, int width,
                                   int count = kMaxPeople);

}  // namespace platform
