#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/fail.h"

// Fills the run configuration (run_configuration.h) from the arguments after the program name.
// Returns the failure to report instead when they do not fit the command line.
std::optional<Failure> readArguments(std::vector<std::string> args);
