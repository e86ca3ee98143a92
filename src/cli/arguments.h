// The tool's command line: <input> <output.png> [--crop] [--point x y], read into a value that
// the run configuration (cutout/run_configuration.h) is then set from.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cutout/outcome.h"
#include "cutout/run_configuration.h"

// An accepted command line: the two paths as given, --crop, and the last --point.
struct ToolArguments {
  std::string input;
  std::string output;
  bool crop = false;
  std::optional<NormalisedPoint> point;
};

// Reads the arguments after the program name into `parsed`. Returns the failure to report
// instead when they do not fit the command line.
std::optional<Failure> parseArguments(const std::vector<std::string>& args, ToolArguments* parsed);

// Sets the run configuration from an accepted command line: the paths as file URLs (a relative
// one from the working directory), --crop and --point.
void configureRun(const ToolArguments& arguments);

// The two values of --point as the tool reads them (numbers in the C locale, each in 0 to 1, no
// blank before and nothing after), or nothing when it would refuse them.
std::optional<NormalisedPoint> readPoint(const std::string& x, const std::string& y);
