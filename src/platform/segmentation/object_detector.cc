#include "platform/segmentation/object_detector.h"

#include <utility>

#include "platform/net/network.h"
#include "platform/segmentation/detector_files.h"
#include "platform/segmentation/detector_lifetime.h"
#include "platform/segmentation/object_decoding.h"
#include "platform/segmentation/stages.h"

namespace platform {
namespace {

// The graph's nodes whose tensors are the heads, strides 8, 16 and 32: the last convolution of
// each stride's head, before the graph splits it into the classes (and their sigmoid) and the
// distances.
const std::vector<std::string> kHeads = {
    "PartitionedCall/Add_29",
    "PartitionedCall/Add_33",
    "PartitionedCall/Add_37",
};

// What NanoDet was trained on: the picture's blue, green and red channels, in that order, each
// less its mean over the training pictures and over its spread there (0 to 255).
constexpr float kMean[3] = {103.53f, 116.28f, 123.675f};
constexpr float kSpread[3] = {57.375f, 57.12f, 58.395f};
const DetectorInput kInput{
    {2, 1, 0},
    {1 / kSpread[0], 1 / kSpread[1], 1 / kSpread[2]},
    {-kMean[0] / kSpread[0], -kMean[1] / kSpread[1], -kMean[2] / kSpread[2]}};

}  // namespace

ObjectDetector::~ObjectDetector() = default;

std::unique_ptr<ObjectDetector> ObjectDetector::load(const InstalledFile& graph,
                                                     const InstalledFile& weights,
                                                     std::string* reason) {
  DetectorNetwork loaded;
  if (!loadDetectorGraph(graph, weights, kHeads, &loaded, reason)) return nullptr;
  std::unique_ptr<ObjectDetector> detector(new ObjectDetector());
  detector->network_ = std::move(loaded.network);
  return detector;
}

bool ObjectDetector::heads(const std::uint8_t* rgb, int width, int height,
                           std::vector<float>* heads, std::string* reason) {
  return runDetectorNetwork(*network_, kInput, rgb, width, height, kObjectJoinedChannels,
                            kObjectCellPixels, heads, reason);
}

bool ObjectDetector::objects(const std::uint8_t* rgb, int width, int height, float minScore,
                             std::vector<Detection>* objects, std::string* reason) {
  std::vector<float> tensor;
  if (!heads(rgb, width, height, &tensor, reason)) return false;
  *objects =
      decodeObjects(tensor.data(), height / kObjectCellPixels, width / kObjectCellPixels, minScore);
  return true;
}

bool detectObjects(const std::uint8_t* rgb, int width, int height, std::uint64_t pictureSize,
                   std::vector<Detection>* objects, std::string* reason) {
  std::vector<Detection> found;
  if (!runDetector<ObjectDetector>(
          "object detector", pictureSize, reason, [&](ObjectDetector& detector, std::string* why) {
            return detector.objects(rgb, width, height, kMinObjectScore, &found, why);
          })) {
    return false;
  }
  objects->clear();
  for (Detection& d : found)
    if (standsApart(d.category)) objects->push_back(std::move(d));
  return true;
}

}  // namespace platform
