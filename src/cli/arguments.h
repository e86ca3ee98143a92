#pragma once

#include <optional>
#include <string>
#include <vector>

// A refusal of the argument list: the status and the message the tool ends with.
struct ArgumentFailure {
  int status;
  std::string message;
};

// Fills the run configuration (run_configuration.h) from the arguments after the program name.
// Returns the failure to report instead when they do not fit the command line.
std::optional<ArgumentFailure> readArguments(std::vector<std::string> args);
