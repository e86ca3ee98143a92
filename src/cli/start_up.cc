// The programs' shared start (start_up.h).

#include "cli/start_up.h"

#include "cutout/outcome.h"
#include "platform/error.h"
#include "platform/system.h"

void startUp(bool namingTheFile) {
  // The segmentation service needs a recent enough system; the argument errors come first.
  if (!platform::operatingSystemAtLeastVersion(14, 0, 0)) {
    fail(kStatusUnsupportedSystem, namingTheFile
                                       ? kModelNotInstalled + platform::missingSegmentationFile()
                                       : kUnsupportedSystem);
  }
  // The imaging services start here, on the one thread, before any picture is opened.
  platform::Error error;
  if (!platform::initialize(&error)) fail(kStatusFailed, kReadFailed + error.localizedDescription);
}
