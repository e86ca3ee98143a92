#pragma once

// The detectors' lifetime in the process (the person detector's and the object detector's), the
// one every model has (resident_model.h), as model.h is the foreground network's: each installed
// detector checked and loaded (PersonDetector::load, ObjectDetector::load) on a thread of its
// own, begun before the picture is decoded so that the loads go on beside the decode; taken by
// the search for people and objects (person_detector.h, object_detector.h) and given back when
// it ran, to stay resident for the pictures after when the program keeps them, else let go.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/segmentation/stages.h"

namespace platform {

class ObjectDetector;
class PersonDetector;

// Starts loading the installed detectors, unless they are loaded or being loaded.
void startLoadingDetector();

// A load begun for a picture that turned out to be unreadable stops, unless the detectors are
// kept.
void stopLoadingDetector();

// From now on the detectors stay loaded from one picture to the next once they are loaded
// (pictures of more than 64 million pixels still let them go, as they do the foreground model).
// Nothing is loaded now: a program that never asks for the subject at a point never needs them.
void keepDetectorsOnceLoaded();

// The loaded detector (PersonDetector or ObjectDetector), waiting for its load (starting it
// when none was started): one user at a time. Null plus the reason when it cannot be loaded.
template <typename Detector>
std::unique_ptr<Detector> takeDetector(std::string* reason);

// The detector back from its user: kept when the program keeps it and the picture
// (`pictureSize` pixels) has no more than 64 million pixels, else let go.
template <typename Detector>
void giveBackDetector(std::unique_ptr<Detector> detector, std::uint64_t pictureSize);

// `run(detector, &why)` on the loaded detector, taken for it and given back after, as the
// stage `stage`. False plus the reason when the detector cannot be loaded (the reason then says
// the segmentation model could not be, as for the foreground model) or the run fails.
template <typename Detector, typename Run>
bool runDetector(const char* stage, std::uint64_t pictureSize, std::string* reason, Run run) {
  std::string why;
  std::unique_ptr<Detector> detector = takeDetector<Detector>(&why);
  if (!detector) {
    *reason = "the segmentation model could not be loaded: " + why;
    return false;
  }
  bool ran = false;
  {
    const Stage timed(stage);
    ran = run(*detector, &why);
  }
  giveBackDetector(std::move(detector), pictureSize);
  if (!ran) *reason = "the segmentation failed: " + why;
  return ran;
}

}  // namespace platform
