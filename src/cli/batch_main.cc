// tovalen-vision-batch <output-dir> <input>... [options]: the tool's cut-out for many pictures
// in one process, the model loaded once.

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cli/batch_arguments.h"
#include "cli/start_up.h"
#include "cutout/batch_pipeline.h"
#include "cutout/batch_signals.h"
#include "cutout/outcome.h"
#include "platform/error.h"
#include "platform/request_handler.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  holdStops();
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (const std::optional<std::string> information = batchInformation(args)) {
    if (!platform::standardOutputWrite(information->data(), information->size())) {
      fail(kStatusFailed, kWriteFailed + "standard output: " + std::strerror(errno));
    }
    return 0;
  }
  BatchConfiguration batch;
  if (const std::optional<Failure> failure = readBatchArguments(args, &batch)) {
    fail(failure->status, failure->message);
  }
  startUp(true);
  // A model that cannot be loaded ends the batch before its first picture, as it would end
  // the tool at each.
  platform::Error error;
  if (!platform::keepSegmentationModel(&error)) {
    fail(kStatusFailed, kReadFailed + error.localizedDescription);
  }
  if (const std::optional<Failure> failure = makeOutputDirectory(batch)) {
    fail(failure->status, failure->message);
  }
  return runBatch(batch);
}
