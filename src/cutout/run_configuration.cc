// The tool's run configuration (run_configuration.h says who writes it).

#include "cutout/run_configuration.h"

platform::FileUrl input;
platform::FileUrl output;
bool crop = false;
std::optional<NormalisedPoint> point;
