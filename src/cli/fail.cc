/*
 * Hands message and line feed over in one write before exiting.
 */
#include "cli/fail.h"

#include "platform/system.h"

void fail(int status, const std::string& message) {
  const std::string line = message + "\n";
  platform::standardErrorWriteData(line.data(), line.size());
  platform::exitProcess(status);
}
