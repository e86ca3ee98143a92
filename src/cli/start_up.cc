// The programs' shared start (start_up.h).

#include "cli/start_up.h"

#include "cutout/outcome.h"
#include "platform/error.h"
#include "platform/system.h"

void startUp(bool namingTheFile) {
  // The segmentation needs its installed models; the argument errors come first.
  if (!platform::modelsInstalled()) {
    fail(kStatusUnsupportedSystem,
         namingTheFile ? kModelNotInstalled + platform::missingModelFile() : kUnsupportedSystem);
  }
  // The imaging services start here, on the one thread, before any picture is opened.
  platform::Error error;
  if (!platform::initialize(&error)) fail(kStatusFailed, kReadFailed + error.localizedDescription);
}
