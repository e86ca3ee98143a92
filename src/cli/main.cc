// tovalen-vision <input> <output.png> [--crop] [--point x y]: the foreground subject of one
// picture cut out into an RGBA PNG, its placement reported on standard output.

#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/start_up.h"
#include "cutout/outcome.h"
#include "cutout/run.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  ToolArguments arguments;
  if (const std::optional<Failure> failure = parseArguments(args, &arguments)) {
    fail(failure->status, failure->message);
  }
  configureRun(arguments);
  startUp();
  run();
  return 0;
}
