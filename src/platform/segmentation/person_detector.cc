/*
 * Runs the pose network on a picture and reduces its heads to a list of people. detectPeople goes
 * through runDetector, which hands it a PersonDetector; candidates then calls heads for the tensor
 * and decodePoses for the detections, and the score filter comes last. A failure at any step
 * travels back as false with the reason filled in by the step that failed, and the caller's list
 * is then left as it was.
 */
#include "platform/segmentation/person_detector.h"

#include <utility>

#include "platform/net/network.h"
#include "platform/segmentation/detector_files.h"
#include "platform/segmentation/detector_lifetime.h"
#include "platform/segmentation/pose_decoding.h"
#include "platform/segmentation/stages.h"

namespace platform {
namespace {

// The graph's nodes whose tensors are the heads, in the order of pose_decoding.h: the centre and
// keypoint heatmaps after their sigmoids, the others as their last convolution gives them.
const std::vector<std::string> kHeads = {
    "StatefulPartitionedCall/Sigmoid",
    "StatefulPartitionedCall/box_scale_0/conv2d_5/BiasAdd",
    "StatefulPartitionedCall/box_offset_0/conv2d_6/BiasAdd",
    "StatefulPartitionedCall/Sigmoid_1",
    "StatefulPartitionedCall/kpt_regress_0/conv2d_8/BiasAdd",
    "StatefulPartitionedCall/kpt_offset_0/conv2d_9/BiasAdd",
};

}  // namespace

// Defined here, where net::Network is complete: the header only declares it, and the unique_ptr
// member needs the full type to delete it.
PersonDetector::~PersonDetector() = default;

std::unique_ptr<PersonDetector> PersonDetector::load(const InstalledFile& graph,
                                                     const InstalledFile& weights,
                                                     std::string* reason) {
  DetectorNetwork loaded;
  if (!loadDetectorGraph(graph, weights, kHeads, &loaded, reason)) return nullptr;
  // The constructor is private, so std::make_unique could not reach it.
  std::unique_ptr<PersonDetector> detector(new PersonDetector());
  detector->network_ = std::move(loaded.network);
  // The normalisation comes from the loaded graph and must be kept with the network, since every
  // later run applies it to the pixels.
  detector->input_ = loaded.input;
  return detector;
}

bool PersonDetector::heads(const std::uint8_t* rgb, int width, int height,
                           std::vector<float>* heads, std::string* reason) {
  return runDetectorNetwork(*network_, input_, rgb, width, height, kPoseHeads, kCellPixels, heads,
                            reason);
}

bool PersonDetector::candidates(const std::uint8_t* rgb, int width, int height,
                                std::vector<Detection>* people, std::string* reason, int count) {
  std::vector<float> tensor;
  // The tensor is local, so people is assigned only once the network has succeeded.
  if (!heads(rgb, width, height, &tensor, reason)) return false;
  *people = decodePoses(tensor.data(), height / kCellPixels, width / kCellPixels, count);
  return true;
}

bool detectPeople(const std::uint8_t* rgb, int width, int height, std::uint64_t pictureSize,
                  std::vector<Detection>* people, std::string* reason) {
  std::vector<Detection> candidates;
  if (!runDetector<PersonDetector>(
          "person detector", pictureSize, reason, [&](PersonDetector& detector, std::string* why) {
            // Passes kPeopleSought explicitly, as the default count is kMaxPeople.
            return detector.candidates(rgb, width, height, &candidates, why, kPeopleSought);
          })) {
    return false;
  }
  // Cleared only after success. The filter keeps the candidates' order: scores of 0.28, 0.19 and
  // 0.04 leave the first two.
  people->clear();
  for (Detection& d : candidates)
    if (d.score >= kMinPersonScore) people->push_back(std::move(d));
  return true;
}

}  // namespace platform
