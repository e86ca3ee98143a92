#pragma once

// The object detector's heads decoded into the things it finds, as NanoDet's own decoding does
// after them (its generalized focal loss heads).
//
// NanoDet looks at the picture at three strides, 8, 16 and 32 input pixels a cell. At each cell
// of each stride it gives kObjectHeadChannels values: kObjectClasses logits, one per class
// (how likely an object of that class is centred in the cell, before its sigmoid), then for each
// side of the object's box (left, top, right, bottom) kDistanceBins logits of how far that side
// lies from the cell's centre, in strides: a distribution over 0, 1, ..., kDistanceBins - 1
// whose expectation (after a softmax) is the distance.
//
// The runner gives the three strides joined at the coarsest's cells (tfjs_reader.h): stride 8's
// channels first, each one's 4 × 4 cells of a coarse cell as 16 channels (channel c of the
// stride's cell (4y + dy, 4x + dx) is joined channel c × 16 + dy × 4 + dx), then stride 16's
// (c × 4 + dy × 2 + dx, after stride 8's), then stride 32's.

#include <array>
#include <vector>

#include "platform/segmentation/detections.h"

namespace platform {

inline constexpr int kObjectClasses = 80;
inline constexpr int kPersonCategory = 0;

// Whether things of this class are subjects of their own where they touch others: animals,
// vehicles and furniture (a bench, a chair, a couch, a bed); not what people hold, carry or
// wear (a bag, an umbrella, a tie), the small things of a table or a kitchen, or people
// themselves (the person detector's).
bool standsApart(int category);
inline constexpr int kDistanceBins = 11;
inline constexpr int kObjectHeadChannels = kObjectClasses + 4 * kDistanceBins;
inline constexpr std::array<int, 3> kObjectStrides{8, 16, 32};
// Input pixels per cell of the joined heads, down and across.
inline constexpr int kObjectCellPixels = 32;
// The joined heads' channels: 16 + 4 + 1 cells of kObjectHeadChannels.
inline constexpr int kObjectJoinedChannels = 21 * kObjectHeadChannels;

// Two boxes of one class that overlap more than this (intersection over union) are one object.
inline constexpr float kSameObjectOverlap = 0.6f;
inline constexpr std::size_t kMaxObjects = 32;

// The objects in joined heads of `height` × `width` coarse cells: every cell of every stride
// whose likeliest class scores at least `minScore` (after its sigmoid), with that class and
// score and its box in fractions of the input (clipped to it); of those of one class that
// overlap, the likeliest, and of a box that holds two or more others of its class (the group
// of them), none; at most kMaxObjects, the likeliest first.
std::vector<Detection> decodeObjects(const float* heads, int height, int width, float minScore);

}  // namespace platform
