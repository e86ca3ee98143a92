// The tool's command line: <input> <output.png> [--crop] [--point x y].
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cutout/outcome.h"

// Fills the run configuration (cutout/run_configuration.h) from the arguments after the program
// name. Returns the failure to report instead when they do not fit the command line.
std::optional<Failure> readArguments(std::vector<std::string> args);
