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
  if (!rgb || width <= 0 || height <= 0) {
    *reason = "the detector's input is empty";
    return false;
  }
  const std::size_t plane = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  std::vector<float> planes(3 * plane);
  for (std::size_t p = 0; p < plane; ++p) {
    for (std::size_t c = 0; c < 3; ++c) {
      planes[c * plane + p] = (static_cast<float>(rgb[3 * p + 2 - c]) - kMean[c]) / kSpread[c];
    }
  }
  std::vector<int64_t> dims;
  if (!network_->runTensor(planes.data(), height, width, heads, &dims, reason)) return false;
  const std::vector<int64_t> want{1, kObjectJoinedChannels, height / kObjectCellPixels,
                                  width / kObjectCellPixels};
  if (dims != want) {
    *reason = "the detector's heads are not what it is read for";
    return false;
  }
  return true;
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
