#include "platform/segmentation/detector_lifetime.h"

#include <memory>
#include <new>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/host/work_pool.h"
#include "platform/segmentation/model_location.h"
#include "platform/segmentation/object_detector.h"
#include "platform/segmentation/person_detector.h"
#include "platform/segmentation/resident_model.h"
#include "platform/segmentation/stages.h"

namespace platform {
namespace {

// How each detector is loaded from its installed files.
std::unique_ptr<PersonDetector> loadInstalled(const PersonDetector*, std::string* reason) {
  return PersonDetector::load(installedDetectorGraph(), installedDetectorWeights(), reason);
}
std::unique_ptr<ObjectDetector> loadInstalled(const ObjectDetector*, std::string* reason) {
  return ObjectDetector::load(installedObjectDetectorGraph(), installedObjectDetectorWeights(),
                              reason);
}

template <typename Detector>
class DetectorLoad;

template <typename Detector>
ResidentModel<Detector, DetectorLoad<Detector>>& detector() {
  static ResidentModel<Detector, DetectorLoad<Detector>> state("waiting for the detector");
  return state;
}

// An installed detector, read and checked on a thread of its own (ModelLoad), asked to stop
// between the files, the check and the parse when the load is let go. The object detector's
// load begins when the person detector's ends, so that no more than one of them runs beside
// the foreground model's load (whose end a cut-out waits for).
template <typename Detector>
class DetectorLoad : public ModelLoad<Detector> {
 public:
  DetectorLoad() : ModelLoad<Detector>(load) {}

 private:
  static std::unique_ptr<Detector> load(const std::stop_token& stop, std::string* reason) {
    const Stage stage("detector check and load (beside the decode)");
    // Small beside the model's load and the decode: on this thread alone.
    host::limitThisThread(1);
    std::unique_ptr<Detector> loaded;
    *reason = "the detector's load was stopped";
    try {
      if (stop.stop_requested()) return nullptr;
      loaded = loadInstalled(static_cast<const Detector*>(nullptr), reason);
    } catch (const std::bad_alloc&) {
      loaded.reset();
      *reason = "out of memory";
    }
    if constexpr (std::is_same_v<Detector, PersonDetector>) {
      if (!stop.stop_requested()) detector<ObjectDetector>().startLoading();
    }
    return loaded;
  }
};

}  // namespace

template <typename Detector>
std::unique_ptr<Detector> takeDetector(std::string* reason) {
  return detector<Detector>().take(reason);
}
template std::unique_ptr<PersonDetector> takeDetector(std::string*);
template std::unique_ptr<ObjectDetector> takeDetector(std::string*);

template <typename Detector>
void giveBackDetector(std::unique_ptr<Detector> given, std::uint64_t pictureSize) {
  // One not kept is let go here, after the lock.
  detector<Detector>().giveBack(std::move(given), pictureSize);
}
template void giveBackDetector(std::unique_ptr<PersonDetector>, std::uint64_t);
template void giveBackDetector(std::unique_ptr<ObjectDetector>, std::uint64_t);

void startLoadingDetector() {
  // The object detector's load follows the person detector's (DetectorLoad); it starts here
  // only when the person detector is loaded already (or kept, and out with its user: it comes
  // back for the next picture).
  if (detector<PersonDetector>().startLoading()) detector<ObjectDetector>().startLoading();
}

void stopLoadingDetector() {
  detector<PersonDetector>().stopLoading();
  detector<ObjectDetector>().stopLoading();
}

void keepDetectorsOnceLoaded() {
  detector<PersonDetector>().keep();
  detector<ObjectDetector>().keep();
}

}  // namespace platform
