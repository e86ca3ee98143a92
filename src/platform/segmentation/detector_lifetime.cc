#include "platform/segmentation/detector_lifetime.h"

#include <mutex>
#include <new>
#include <stop_token>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/host/work_pool.h"
#include "platform/segmentation/model_location.h"
#include "platform/segmentation/object_detector.h"
#include "platform/segmentation/person_detector.h"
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
void start();

// An installed detector, read and checked on a thread of its own; the thread is asked to stop
// (between the files, the check and the parse) and joined when the load is let go. The object
// detector's load begins when the person detector's ends, so that no more than one of them runs
// beside the foreground model's load (whose end a cut-out waits for).
template <typename Detector>
class DetectorLoad {
 public:
  DetectorLoad() {
    try {
      thread_ = std::jthread([this](std::stop_token stop) { load(stop); });
    } catch (const std::system_error&) {
      load({});
    }
  }
  DetectorLoad(const DetectorLoad&) = delete;
  DetectorLoad& operator=(const DetectorLoad&) = delete;

  // The detector, or null with the reason it could not be loaded.
  std::unique_ptr<Detector> take(std::string* reason) {
    if (thread_.joinable()) thread_.join();
    *reason = reason_;
    return std::move(detector_);
  }

 private:
  void load(const std::stop_token& stop) {
    const Stage stage("detector check and load (beside the decode)");
    // Small beside the model's load and the decode: on this thread alone.
    host::limitThisThread(1);
    try {
      if (stop.stop_requested()) return;
      detector_ = loadInstalled(static_cast<const Detector*>(nullptr), &reason_);
    } catch (const std::bad_alloc&) {
      detector_.reset();
      reason_ = "out of memory";
    }
    if constexpr (std::is_same_v<Detector, PersonDetector>) {
      if (!stop.stop_requested()) start<ObjectDetector>();
    }
  }

  std::unique_ptr<Detector> detector_;
  std::string reason_ = "the detector's load was stopped";
  std::jthread thread_;  // last: stopped and joined before the members it writes go
};

// Pictures above this many pixels let the detectors go after they ran, as they do the
// foreground model: their masked picture needs the memory.
constexpr std::uint64_t kKeptUpTo = 64'000'000;

template <typename Detector>
struct DetectorState {
  std::mutex mutex;
  std::unique_ptr<DetectorLoad<Detector>> loading;  // guarded by mutex
  std::unique_ptr<Detector> detector;               // kept between pictures; guarded by mutex
  bool resident = false;                            // guarded by mutex
  int taken = 0;  // detectors out with their users, not yet given back; guarded by mutex
};

template <typename Detector>
DetectorState<Detector>& detectorState() {
  static DetectorState<Detector> state;
  return state;
}

template <typename Detector>
std::unique_ptr<Detector> take(std::string* reason) {
  DetectorState<Detector>& s = detectorState<Detector>();
  std::unique_lock<std::mutex> lock(s.mutex);
  ++s.taken;
  if (s.detector) return std::move(s.detector);
  if (!s.loading) s.loading = std::make_unique<DetectorLoad<Detector>>();
  std::unique_ptr<DetectorLoad<Detector>> loading = std::move(s.loading);
  lock.unlock();
  const Stage stage("waiting for the detector");
  std::unique_ptr<Detector> detector = loading->take(reason);
  if (!detector) {
    lock.lock();
    --s.taken;
  }
  return detector;
}

template <typename Detector>
void giveBack(std::unique_ptr<Detector> detector, std::uint64_t pictureSize) {
  DetectorState<Detector>& s = detectorState<Detector>();
  std::lock_guard<std::mutex> lock(s.mutex);
  --s.taken;
  if (s.resident && pictureSize <= kKeptUpTo) s.detector = std::move(detector);
}

template <typename Detector>
void start() {
  DetectorState<Detector>& s = detectorState<Detector>();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A detector out with its user comes back for the next picture when the program keeps it.
  if (!s.detector && !s.loading && !(s.resident && s.taken > 0)) {
    s.loading = std::make_unique<DetectorLoad<Detector>>();
  }
}

template <typename Detector>
void stop() {
  DetectorState<Detector>& s = detectorState<Detector>();
  std::unique_ptr<DetectorLoad<Detector>> loading;
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.resident) return;
  loading = std::move(s.loading);
}

template <typename Detector>
void keep() {
  DetectorState<Detector>& s = detectorState<Detector>();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.resident = true;
}

}  // namespace

template <typename Detector>
std::unique_ptr<Detector> takeDetector(std::string* reason) {
  return take<Detector>(reason);
}
template std::unique_ptr<PersonDetector> takeDetector(std::string*);
template std::unique_ptr<ObjectDetector> takeDetector(std::string*);

template <typename Detector>
void giveBackDetector(std::unique_ptr<Detector> detector, std::uint64_t pictureSize) {
  giveBack(std::move(detector), pictureSize);
}
template void giveBackDetector(std::unique_ptr<PersonDetector>, std::uint64_t);
template void giveBackDetector(std::unique_ptr<ObjectDetector>, std::uint64_t);

void startLoadingDetector() {
  // The object detector's load follows the person detector's (DetectorLoad); it starts here
  // only when the person detector is loaded already (or kept, and out with its user: it comes
  // back for the next picture).
  DetectorState<PersonDetector>& people = detectorState<PersonDetector>();
  std::unique_lock<std::mutex> lock(people.mutex);
  if (people.detector || (people.resident && people.taken > 0)) {
    lock.unlock();
    start<ObjectDetector>();
  } else if (!people.loading) {
    people.loading = std::make_unique<DetectorLoad<PersonDetector>>();
  }
}

void stopLoadingDetector() {
  stop<PersonDetector>();
  stop<ObjectDetector>();
}

void keepDetectorsOnceLoaded() {
  keep<PersonDetector>();
  keep<ObjectDetector>();
}

}  // namespace platform
