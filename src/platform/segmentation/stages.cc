// The stages (stages.h): one observer for the process, read as each stage begins and told as
// it ends.

#include "platform/segmentation/stages.h"

#include <atomic>

namespace platform {
namespace {

std::atomic<StageObserver> gObserver{nullptr};

}  // namespace

void observeStages(StageObserver observer) { gObserver.store(observer); }

Stage::Stage(const char* name) : name_(name), observer_(gObserver.load()) {
  if (observer_) start_ = std::chrono::steady_clock::now();
}

Stage::~Stage() {
  if (!observer_) return;
  observer_(
      name_,
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count());
}

}  // namespace platform
