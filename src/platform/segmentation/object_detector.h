#pragma once

// The object detector of the process: NanoDet-g (80 common classes: people, animals, vehicles,
// furniture), a TensorFlow.js graph read into the network runner (net/tfjs_reader.h), its
// heads decoded here (object_decoding.h), and the objects it finds in a picture. Checked and
// loaded as the person detector is (detector_files.h), kept in the process by the same
// lifetime (detector_lifetime.h).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/segmentation/detections.h"
#include "platform/segmentation/model_location.h"

namespace platform {

namespace net {
class Network;
}

// The long side of the picture as the object detector sees it (trained at 416 × 416): the
// picture stretched to this, its short side to the nearest multiple of 32 at its proportions
// (aspectPreservingSize).
inline constexpr int kObjectDetectorSide = 320;

// Objects below this score are not reported.
inline constexpr float kMinObjectScore = 0.4f;

class ObjectDetector {
 public:
  ~ObjectDetector();
  ObjectDetector(const ObjectDetector&) = delete;
  ObjectDetector& operator=(const ObjectDetector&) = delete;

  // Reads, checks and loads the detector's two files; null plus the reason when one is missing,
  // damaged or not the detector.
  static std::unique_ptr<ObjectDetector> load(const InstalledFile& graph,
                                              const InstalledFile& weights, std::string* reason);

  // The network's joined heads (object_decoding.h) for `rgb`: RGB8, 3 bytes a pixel, row-major,
  // width × height, both multiples of 32. Not to be called from two threads at once.
  bool heads(const std::uint8_t* rgb, int width, int height, std::vector<float>* heads,
             std::string* reason);
  // The objects in `rgb` scoring at least `minScore` (decodeObjects), in fractions of it.
  bool objects(const std::uint8_t* rgb, int width, int height, float minScore,
               std::vector<Detection>* objects, std::string* reason);

 private:
  ObjectDetector() = default;

  std::unique_ptr<net::Network> network_;
};

// The objects in `rgb` (as ObjectDetector::heads takes it) that score kMinObjectScore or more
// and stand apart from others (standsApart: animals, vehicles, furniture), the likeliest first,
// waiting for the
// detector's load first; `pictureSize` is the pixels of the picture it was made from. False
// plus the reason when the detector cannot be loaded (the reason then says the segmentation
// model could not be, as for the foreground model) or fails.
bool detectObjects(const std::uint8_t* rgb, int width, int height, std::uint64_t pictureSize,
                   std::vector<Detection>* objects, std::string* reason);

}  // namespace platform
