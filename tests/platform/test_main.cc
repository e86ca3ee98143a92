#include <gtest/gtest.h>

#include "platform/error.h"
#include "platform/system.h"

// libvips starts on the main thread before any test, as the tool's main does.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  platform::Error error;
  if (!platform::initialize(&error)) {
    fprintf(stderr, "imaging library: %s\n", error.localizedDescription.c_str());
    return 1;
  }
  return RUN_ALL_TESTS();
}
