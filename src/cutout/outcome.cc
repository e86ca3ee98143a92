// The one way a program ends on a failure: its message line on standard error, its status.

#include "cutout/outcome.h"

#include "platform/system.h"

void fail(int status, const std::string& message) {
  const std::string line = message + "\n";
  platform::standardErrorWriteData(line.data(), line.size());
  platform::exitProcess(status);
}
