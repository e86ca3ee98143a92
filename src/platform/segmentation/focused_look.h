#pragma once

// A closer look at a person the caller points at and the network left out of its matte (a
// passer-by farther back, small in a wide scene): the network runs again on a crop of the
// picture around the person's box, where the person is the largest and likeliest subject, and
// the subject it finds under the point there becomes an instance of its own in the full frame.
// Only for a point of interest, only when the point is on no subject and in a detected
// person's box; a point on the background far from any person finds nothing, as before.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/imaging/network_input.h"
#include "platform/imaging/picture.h"
#include "platform/segmentation/detections.h"
#include "platform/segmentation/instances.h"
#include "platform/segmentation/second_look.h"

namespace platform {

// A pixel is near the point when it lies within this many pixels of the one the point falls
// on, across and down (a square window), as the search for the subject at a point reads it.
inline constexpr int kPointSlack = 3;

// The crop around a person: their box and this share of its longer side on every side.
inline constexpr float kFocusMargin = 0.15f;
// The long side the network sees the crop at (its own proportions, multiples of 32).
inline constexpr int kFocusSide = 512;

// True when no pixel of `values` (width × height, row-major) near the point reaches `level`.
bool nothingNear(const float* values, int width, int height, PicturePoint point, float level);
// True when no pixel of `labels` near the point is labelled.
bool nothingNear(const std::uint8_t* labels, int width, int height, PicturePoint point);

// The person whose box holds the point, among `people` sure enough to claim a subject
// (kMinDetectionScore): the one with a sure keypoint nearest the point in their own size, else
// the likeliest; -1 when the point is in no such box. With the network's matte (`matte` at the
// working size `matteSize`, or null), a person it left out (most of their sure keypoints on no
// subject) comes before one it shows: a point beside the one in front, on the one behind them,
// is in both boxes.
int personAtPoint(const std::vector<Detection>& people, PicturePoint point, const float* matte,
                  WorkingSize matteSize);

// The network's matte of the crop around a person, read at the working pixels the crop covers:
// columns [x0, x1) and rows [y0, y1) of the working size.
struct FocusedLook {
  PicturePoint point;
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::vector<float> matte;  // (x1 - x0) × (y1 - y0), row-major
};

// Runs the network (`run`) on the crop of `picture` around `person` and reads its matte at the
// working pixels of `working`. The subjects of the network's first matte (`firstMatte`, at the
// working size, or null) are painted out of the crop first, filled in from the colours around
// them, so that the person the first look left out is the crop's likeliest subject, not the one
// in front of them. False plus the reason when the network fails; true with an empty look when
// the crop is too small to see.
bool lookCloser(const DecodedPicture& picture, WorkingSize working, const Detection& person,
                PicturePoint point, const float* firstMatte, const RunNetwork& run,
                FocusedLook* look, std::string* reason);

// The subject the focused look shows under its point, added to `instances` as an instance of its
// own (the last label) where no other instance is, with its matte raised to the look's in
// `matte` (the working size) over it and its soft edge. False, and nothing changed, when the
// look shows no subject near the point, or there is no label left.
bool addFocusedSubject(const FocusedLook& look, InstanceLabels* instances,
                       std::vector<float>* matte);

}  // namespace platform
