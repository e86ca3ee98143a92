// Tests that need the models in the checkout's models/: without them such a test skips and says
// how to fetch them; under scripts/test.sh, which exports TOVALEN_TESTS_NEED_MODELS=1, it fails
// instead, so that a missing model cannot pass a full check unnoticed.
#pragma once

#include <gtest/gtest.h>

namespace support {

// How each model is fetched into the checkout (scripts/setup.sh runs both).
inline constexpr const char* kFetchModel =
    "needs models/foreground-medium.onnx: run scripts/fetch-model.sh models/foreground-medium.onnx";
inline constexpr const char* kFetchDetector =
    "needs the person detector in models/: run scripts/fetch-detector.sh models";
inline constexpr const char* kFetchModels =
    "needs models/foreground-medium.onnx and the person detector: run scripts/setup.sh";

// True when TOVALEN_TESTS_NEED_MODELS is set to anything but "" or "0".
bool modelsRequired();

}  // namespace support

// Ends the test: skipped with `why` (one of the kFetch texts), or failed with it when the models
// are required. Only in a function returning void (a test body, SetUp).
#define TOVALEN_SKIP_WITHOUT_MODELS(why)                    \
  do {                                                      \
    if (::support::modelsRequired()) GTEST_FAIL() << (why); \
    GTEST_SKIP() << (why);                                  \
  } while (false)
