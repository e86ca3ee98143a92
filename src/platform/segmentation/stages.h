#pragma once

// The named stages of a cut-out, for a benchmark to time: each step the tool runs opens a Stage
// under its own name where it runs (the decode, the scaling, the network's looks, the subjects
// and their split, the masked picture: pipeline.cc and second_look.cc; the models' check and
// load: model.cc and detector_lifetime.cc; the waits for them: resident_model.h; the detectors'
// runs: detector_lifetime.h; the bounds and the write: cutout/run.cc), and the stage benchmark's
// observer (bench/cutout/stages.cc) is told how long each took, so that what it times is the
// very code the tool runs. The tool sets no observer, and then a stage costs one load of a
// pointer.

#include <chrono>

namespace platform {

// Called as a stage ends, with its name and its wall time in milliseconds; from whichever
// thread ran it (the model's load runs beside the decode).
using StageObserver = void (*)(const char* stage, double milliseconds);

// Sets the observer for the whole process (null for none).
void observeStages(StageObserver observer);

// A stage, from its making to its end.
class Stage {
 public:
  explicit Stage(const char* name);
  ~Stage();
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

 private:
  const char* name_;
  StageObserver observer_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace platform
