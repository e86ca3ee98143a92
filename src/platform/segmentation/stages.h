#pragma once

// For benchmarks: the stages of a cut-out tell an observer how long each took, so that a stage
// benchmark times the very code the tool runs. The tool sets no observer, and then a stage costs
// one load of a pointer.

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
