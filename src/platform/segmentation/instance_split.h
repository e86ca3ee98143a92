#pragma once

// The foreground's split among the subjects a detector found: where detected people stand on a
// connected subject of the matte (walking side by side, one in front of the other, one beside
// a car), that subject is split so that each person is an instance of its own, and what lies
// out of every person's reach (a bin, a car, a crowd the detector did not pick out) is the rest
// of the photo, in instances of their own. A subject that no person stands on (a dog, a bicycle
// left alone) stays as it is, and no pixel leaves the foreground or joins it: the union of the
// instances is the same.
//
// Each person's share grows from its skeleton (the limbs between the keypoints the detector is
// sure of) over the subject, the nearest skeleton winning, where a step costs more across an
// edge of the picture's colours and across a valley of the matte, and more outside the
// person's box; distances are counted in the person's own size, so that a child beside an adult
// does not take the adult's shoulder. A share grows only within the person's reach (their box
// and keypoints with a margin); the rest of the photo grows from the subject's pixels out of
// every reach, so that it meets the person where the colours part. A detection with a box and
// no keypoints (another kind of detector) grows from the middle of its box.

#include <cstdint>
#include <vector>

#include "platform/segmentation/detections.h"
#include "platform/segmentation/instances.h"

namespace platform {

// A detection less sure than this claims nothing; a keypoint less sure than this is not used.
inline constexpr float kMinDetectionScore = 0.1f;
inline constexpr float kMinKeypointScore = 0.3f;

// `instances` as findInstances found them in `matte` (the same width × height), with every
// instance that two or more of `detections` stand on split among them; `guide` is the picture
// at the same size (RGB8, 3 bytes per pixel), or null. Labels 1..count by decreasing area.
InstanceLabels splitAmongDetections(const InstanceLabels& instances, const float* matte,
                                    const std::uint8_t* guide,
                                    const std::vector<Detection>& detections);

}  // namespace platform
