/*
 * Wraps support::launch for tests that need only a time limit, keeping its other defaults, such as
 * two CPUs.
 */
#include "support/run_tool.h"

#include "support/launch.h"

ToolResult runTool(const std::string& program, const std::vector<std::string>& args,
                   double timeoutSeconds) {
  support::Launch what;
  what.argv.push_back(program);
  what.argv.insert(what.argv.end(), args.begin(), args.end());
  what.seconds = timeoutSeconds;
  const support::Outcome o = support::launch(what);
  ToolResult result;
  // Signal 9 gives 137, the way shells report it.
  result.status = o.signal != 0 ? 128 + o.signal : o.status;
  result.out = o.out;
  result.err = o.err;
  result.seconds = o.seconds;
  result.timedOut = o.timedOut;
  return result;
}
