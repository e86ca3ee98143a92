#include "platform/segmentation/detector_lifetime.h"

#include <mutex>
#include <new>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/host/work_pool.h"
#include "platform/segmentation/model_location.h"
#include "platform/segmentation/person_detector.h"
#include "platform/segmentation/stages.h"

namespace platform {
namespace {

// The installed detector, read and checked on a thread of its own; the thread is asked to stop
// (between the files, the check and the parse) and joined when the load is let go.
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
  std::unique_ptr<PersonDetector> take(std::string* reason) {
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
      detector_ =
          PersonDetector::load(installedDetectorGraph(), installedDetectorWeights(), &reason_);
    } catch (const std::bad_alloc&) {
      detector_.reset();
      reason_ = "out of memory";
    }
  }

  std::unique_ptr<PersonDetector> detector_;
  std::string reason_ = "the detector's load was stopped";
  std::jthread thread_;  // last: stopped and joined before the members it writes go
};

// Pictures above this many pixels let the detector go after it ran, as they do the foreground
// model: their masked picture needs the memory.
constexpr std::uint64_t kKeptUpTo = 64'000'000;

struct DetectorState {
  std::mutex mutex;
  std::unique_ptr<DetectorLoad> loading;     // guarded by mutex
  std::unique_ptr<PersonDetector> detector;  // kept between pictures; guarded by mutex
  bool resident = false;                     // guarded by mutex
  int taken = 0;  // detectors out with their users, not yet given back; guarded by mutex
};

DetectorState& detectorState() {
  static DetectorState state;
  return state;
}

}  // namespace

std::unique_ptr<PersonDetector> takeDetector(std::string* reason) {
  DetectorState& s = detectorState();
  std::unique_lock<std::mutex> lock(s.mutex);
  ++s.taken;
  if (s.detector) return std::move(s.detector);
  if (!s.loading) s.loading = std::make_unique<DetectorLoad>();
  std::unique_ptr<DetectorLoad> loading = std::move(s.loading);
  lock.unlock();
  const Stage stage("waiting for the detector");
  std::unique_ptr<PersonDetector> detector = loading->take(reason);
  if (!detector) {
    lock.lock();
    --s.taken;
  }
  return detector;
}

void giveBackDetector(std::unique_ptr<PersonDetector> detector, std::uint64_t pictureSize) {
  DetectorState& s = detectorState();
  std::lock_guard<std::mutex> lock(s.mutex);
  --s.taken;
  if (s.resident && pictureSize <= kKeptUpTo) s.detector = std::move(detector);
}

void startLoadingDetector() {
  DetectorState& s = detectorState();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A detector out with its user comes back for the next picture when the program keeps it.
  if (!s.detector && !s.loading && !(s.resident && s.taken > 0)) {
    s.loading = std::make_unique<DetectorLoad>();
  }
}

void stopLoadingDetector() {
  DetectorState& s = detectorState();
  std::unique_ptr<DetectorLoad> loading;
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.resident) return;
  loading = std::move(s.loading);
}

bool keepDetector(std::string* reason) {
  {
    DetectorState& s = detectorState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.resident = true;
  }
  std::string why;
  std::unique_ptr<PersonDetector> detector = takeDetector(&why);
  if (!detector) {
    *reason = "the segmentation model could not be loaded: " + why;
    return false;
  }
  DetectorState& s = detectorState();
  std::lock_guard<std::mutex> lock(s.mutex);
  --s.taken;
  s.detector = std::move(detector);
  return true;
}

}  // namespace platform
