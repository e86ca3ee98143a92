#pragma once

// The person detector of the process: MoveNet MultiPose Lightning, a TensorFlow.js graph read
// into the network runner (net/tfjs_reader.h), its heads decoded here (pose_decoding.h), and
// the people it finds in a picture. Like the foreground model it is checked (each file's size
// and CRC-32 against the installed ones), and a missing or damaged file is what a missing or
// damaged foreground model is; its lifetime in the process (loaded on a thread of its own from
// before a picture is decoded, let go after a picture unless the program keeps it) is
// detector_lifetime.h's.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/segmentation/detections.h"
#include "platform/segmentation/detector_files.h"
#include "platform/segmentation/model_location.h"
#include "platform/segmentation/pose_decoding.h"

namespace platform {

namespace net {
class Network;
}

// The long side of the picture as the detector sees it: the picture stretched to this, its short
// side to the nearest multiple of 32 at its proportions (aspectPreservingSize), so that the
// detector's fractions of its input are fractions of the picture.
inline constexpr int kDetectorSide = 256;

// People below this score are not reported. On the development photos every pedestrian scores
// 0.28 or more, a woman half hidden between two others 0.19, people half hidden behind others
// from 0.1, and the likeliest thing that is no person (an aeroplane) 0.17. The split of the
// foreground among people takes what it is given from the same level on (kMinDetectionScore)
// and weighs it by its keypoints and the subject it stands on, so a detection of no person
// claims nothing there.
inline constexpr float kMinPersonScore = 0.1f;

// The candidates the people are taken from: more than the graph's kMaxPeople, since a crowd on
// the pavement holds more (the development photos up to nine), and a seventh person among six
// others is a peak of the detector's centres as the first six are.
inline constexpr int kPeopleSought = 10;

class PersonDetector {
 public:
  ~PersonDetector();
  PersonDetector(const PersonDetector&) = delete;
  PersonDetector& operator=(const PersonDetector&) = delete;

  // Reads, checks and loads the detector's two files; null plus the reason when one is missing,
  // damaged or not the detector.
  static std::unique_ptr<PersonDetector> load(const InstalledFile& graph,
                                              const InstalledFile& weights, std::string* reason);

  // The network's heads (pose_decoding.h) for `rgb`: RGB8, 3 bytes a pixel, row-major,
  // width × height, both multiples of 32. Not to be called from two threads at once.
  bool heads(const std::uint8_t* rgb, int width, int height, std::vector<float>* heads,
             std::string* reason);
  // The `count` candidates for `rgb` (decodePoses), in fractions of the picture.
  bool candidates(const std::uint8_t* rgb, int width, int height, std::vector<Detection>* people,
                  std::string* reason, int count = kMaxPeople);

 private:
  PersonDetector() = default;

  std::unique_ptr<net::Network> network_;
  DetectorInput input_;  // the graph's normalisation
};

// The people in `rgb` (as PersonDetector::heads takes it): the kPeopleSought candidates whose
// score reaches kMinPersonScore, the likeliest first, waiting for the detector's load first;
// `pictureSize` is the pixels of the picture it was made from. False plus the reason when the
// detector cannot be loaded (the reason then says the segmentation model could not be, as for
// the foreground model) or fails.
bool detectPeople(const std::uint8_t* rgb, int width, int height, std::uint64_t pictureSize,
                  std::vector<Detection>* people, std::string* reason);

}  // namespace platform
