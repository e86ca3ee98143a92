// The tool's command line: <input> <output.png> [--crop] [--point x y].
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cutout/outcome.h"
#include "cutout/run_configuration.h"

// Fills the run configuration (cutout/run_configuration.h) from the arguments after the program
// name. Returns the failure to report instead when they do not fit the command line.
std::optional<Failure> readArguments(std::vector<std::string> args);

// The two values of --point as the tool reads them (numbers in the C locale, each in 0 to 1, no
// blank before and nothing after), or nothing when it would refuse them.
std::optional<NormalisedPoint> readPoint(const std::string& x, const std::string& y);
