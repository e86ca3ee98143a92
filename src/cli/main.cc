#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/fail.h"
#include "cutout/run.h"
#include "platform/error.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (const std::optional<Failure> failure = readArguments(args)) {
    fail(failure->status, failure->message);
  }
  // The segmentation service needs a recent enough system; the argument errors come first.
  if (!platform::operatingSystemAtLeastVersion(14, 0, 0)) fail(4, "needs macOS 14 or later");
  // The imaging services start here, on the one thread, before any picture is opened.
  platform::Error error;
  if (!platform::initialize(&error)) {
    fail(1, "couldn't read the image: " + error.localizedDescription);
  }
  run();
  return 0;
}
