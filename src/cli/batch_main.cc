// tovalen-vision-batch <output-dir> <input>... [options]: the tool's cut-out for many pictures
// in one process, the model loaded once.

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cli/batch_arguments.h"
#include "cli/fail.h"
#include "cutout/batch.h"
#include "platform/error.h"
#include "platform/request_handler.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  holdStops();
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (const std::optional<std::string> information = batchInformation(args)) {
    if (!platform::standardOutputWrite(information->data(), information->size())) {
      fail(1, std::string("couldn't write the result: standard output: ") + std::strerror(errno));
    }
    return 0;
  }
  if (const std::optional<Failure> failure = readBatchArguments(args)) {
    fail(failure->status, failure->message);
  }
  if (!platform::operatingSystemAtLeastVersion(14, 0, 0)) fail(4, "needs macOS 14 or later");
  platform::Error error;
  if (!platform::initialize(&error)) {
    fail(1, "couldn't read the image: " + error.localizedDescription);
  }
  // A model that cannot be loaded ends the batch before its first picture, as it would end
  // the tool at each.
  if (!platform::keepSegmentationModel(&error)) {
    fail(1, "couldn't read the image: " + error.localizedDescription);
  }
  if (const std::optional<Failure> failure = makeOutputDirectory()) {
    fail(failure->status, failure->message);
  }
  return runBatch();
}
