// The tool's run configuration, process-wide: the picture read, the cut-out written, --crop and
// --point. The tool sets these from its command line once it is read (cli/arguments.h), before
// the run starts; from then on they are only read. The batch takes its own configuration as an
// argument (cutout/batch_pipeline.h).
#pragma once

#include <optional>

#include "platform/file_url.h"

// A point in the label mask, each coordinate in 0 to 1 (0, 0 is the top-left corner).
struct NormalisedPoint {
  double x;
  double y;
};

extern platform::FileUrl input;
extern platform::FileUrl output;
extern bool crop;
extern std::optional<NormalisedPoint> point;
