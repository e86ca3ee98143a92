// tovalen-vision-server [--listen HOST:PORT] [--workers N] [--queue N] [--max-body MB]
// [--timeout SECONDS]: the tool's cut-out as a local HTTP service, the models loaded once.

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cli/server_arguments.h"
#include "cli/service.h"
#include "cutout/batch_signals.h"
#include "cutout/outcome.h"
#include "cutout/picture_cutout.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  // SIGTERM and SIGINT are taken by the service's own wait, never in the middle of the work.
  holdStops();
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (const std::optional<std::string> information = serverInformation(args)) {
    if (!platform::standardOutputWrite(information->data(), information->size())) {
      fail(kStatusFailed, kWriteFailed + "standard output: " + std::strerror(errno));
    }
    return 0;
  }
  ServiceConfiguration service;
  if (const std::optional<Failure> failure = readServerArguments(args, &service)) {
    fail(failure->status, failure->message);
  }
  // A model that cannot be loaded ends the service before it listens, as it would end the tool.
  if (const std::optional<Failure> failure = startCutouts()) {
    fail(failure->status, failure->message);
  }
  return runService(service);
}
