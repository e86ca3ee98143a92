#pragma once

// What a detector found in a picture: one entry per subject it saw (a person, for the person
// detector), with its box, how sure it is, and the keypoints it places on the subject where it
// gives any. The foreground is split among these subjects; the object detector (animals,
// vehicles, furniture) adds its entries with a box and no keypoints.
//
// Coordinates are fractions of the picture as a viewer shows it: x from 0 at the left edge to 1
// at the right, y from 0 at the top edge to 1 at the bottom.

#include <array>
#include <cstddef>
#include <vector>

namespace platform {

// A point of the picture in the same fractions, as a caller names one.
struct PicturePoint {
  double x = 0;
  double y = 0;
};

struct DetectedPoint {
  float x = 0;
  float y = 0;
  float score = 0;  // 0 to 1
};

// The 17 keypoints of a person, in this order (the COCO order the person detector uses).
enum class BodyPoint : std::size_t {
  kNose,
  kLeftEye,
  kRightEye,
  kLeftEar,
  kRightEar,
  kLeftShoulder,
  kRightShoulder,
  kLeftElbow,
  kRightElbow,
  kLeftWrist,
  kRightWrist,
  kLeftHip,
  kRightHip,
  kLeftKnee,
  kRightKnee,
  kLeftAnkle,
  kRightAnkle,
};
inline constexpr std::size_t kBodyPoints = 17;

struct Detection {
  float left = 0, top = 0, right = 0, bottom = 0;
  float score = 0;  // 0 to 1
  // A person's kBodyPoints points in BodyPoint order; empty for a detector that gives none.
  std::vector<DetectedPoint> keypoints;
  // The object detector's class of it (object_decoding.h: COCO's 80, 0 a person); -1 for the
  // person detector's.
  int category = -1;
};

}  // namespace platform
