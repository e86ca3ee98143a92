#pragma once

#include <optional>

#include "platform/file_url.h"

// The run configuration. Only the argument reader writes these, before the run starts; from
// then on they are only read.

// A point in the label mask, each coordinate in 0 to 1 (0, 0 is the top-left corner).
struct NormalisedPoint {
  double x;
  double y;
};

extern platform::FileUrl input;
extern platform::FileUrl output;
extern bool crop;
extern std::optional<NormalisedPoint> point;
