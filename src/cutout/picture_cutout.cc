// The cut-out of one picture (picture_cutout.h).

#include "cutout/picture_cutout.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "cutout/output_form.h"
#include "cutout/pixel_gate.h"
#include "cutout/run.h"
#include "platform/host/work_pool.h"
#include "platform/request_handler.h"
#include "platform/system.h"

namespace {

// The network and the detectors are one picture's at a time (each model has one user at a
// time); the pictures waiting for them wait here, decoded.
std::mutex networkTurn;

// The cut-outs in progress in the process.
std::atomic<int> inProgress{0};

// A cut-out in progress, counted while it lasts; its thread's share of the work pool is given
// back when it ends, and so are the pixels it held.
struct InProgress {
  InProgress() { ++inProgress; }
  ~InProgress() {
    releasePixels(&held);
    platform::host::limitThisThread(0);
    --inProgress;
  }
  InProgress(const InProgress&) = delete;
  InProgress& operator=(const InProgress&) = delete;

  HeldPixels held;
};

// A cut-out alone takes the whole work pool for every step, as the tool does; beside others its
// decode and its write take only its own thread and leave the pool to the network, as the
// batch's do.
void shareThePool() { platform::host::limitThisThread(inProgress.load() > 1 ? 1 : 0); }

}  // namespace

std::optional<Failure> startCutouts() {
  // A missing model is named with what installs it, as the batch names it.
  if (!platform::modelsInstalled()) {
    return Failure{kStatusUnsupportedSystem, kModelNotInstalled + platform::missingModelFile(),
                   FailureCause::Internal};
  }
  static std::once_flag once;
  static platform::Error started;
  static bool ok = false;
  std::call_once(once, [] { ok = platform::initialize(&started); });
  if (!ok) {
    return Failure{kStatusFailed, kReadFailed + started.localizedDescription,
                   FailureCause::Internal};
  }
  platform::Error error;
  if (!platform::keepSegmentationModel(&error)) {
    return Failure{kStatusFailed, kReadFailed + error.localizedDescription, FailureCause::Internal};
  }
  return std::nullopt;
}

std::optional<Failure> cutOutPicture(CutoutPicture picture, const CutoutOptions& options,
                                     Cutout* result) {
  InProgress counted;
  platform::ImageRequestHandler handler =
      picture.bytes ? platform::ImageRequestHandler(std::move(picture.bytes),
                                                    platform::RequestHandlerOptions{})
                    : platform::ImageRequestHandler(platform::fileUrlWithPath(picture.path),
                                                    platform::RequestHandlerOptions{});
  platform::ForegroundInstanceMaskRequest request;

  shareThePool();
  if (auto failure = readPicture(
          handler, [&counted](std::uint64_t pixels) { counted.held = holdPixels(pixels); },
          options.point.has_value())) {
    return failure;
  }
  {
    const std::lock_guard<std::mutex> turn(networkTurn);
    platform::host::limitThisThread(0);
    if (auto failure = performSegmentation(handler, request, options.point)) return failure;
  }
  shareThePool();
  const platform::InstanceMaskObservation* observation = nullptr;
  platform::IndexSet selection;
  if (auto failure = chooseSubjects(request, options.point, &observation, &selection)) {
    return failure;
  }
  return encodeSubject(*observation, selection, options.crop, options.form, &result->encoded,
                       &result->placement);
}

const char* mediaTypeOf(const platform::ImageFileOptions& form) {
  return formatMediaType(form.alphaOnly ? platform::ImageFileType::PNG : form.type);
}
