#pragma once

// The foreground's split among the subjects a detector found: where two or more detected people
// stand on one connected subject of the matte (walking side by side, one in front of the other),
// that subject is split so that each person is an instance of its own. A subject that one
// person or none stands on (a person with a bag, a dog, a bicycle left alone) stays as it is,
// and no pixel leaves the foreground or joins it: the union of the instances is the same.
//
// Each person's share grows from its skeleton (the limbs between the keypoints the detector is
// sure of) over the subject, the nearest skeleton winning, where a step costs more across an
// edge of the picture's colours and across a valley of the matte, and more outside the
// person's box; distances are counted in the person's own size, so that a child beside an adult
// does not take the adult's shoulder. A detection with a box and no keypoints (another kind of
// detector) grows from the middle of its box.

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
