#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/fail.h"

// The batch's run configuration. Only the argument reader writes these, before the batch
// starts; from then on they are only read. `crop` (run_configuration.h) is the batch's too.

// The folder the cut-outs are written to, as given.
extern std::string outputDirectory;
// The pictures, in the order given, and for each the path of its cut-out: the output folder
// and the picture's file name with its extension replaced by .png.
extern std::vector<std::string> inputs;
extern std::vector<std::string> outputs;

// The batch's usage line.
extern const char* const kBatchUsage;

// Fills the batch's configuration from the arguments after the program name, and refuses
// before any work what cannot be done: too few arguments, an unknown option, an output folder
// that is missing or not writable, two pictures that would write the same cut-out, a cut-out
// that would be written over one of the pictures.
std::optional<Failure> readBatchArguments(const std::vector<std::string>& args);

// The file name of a picture's cut-out: its own file name with the extension (from the last
// dot that is not its first character) replaced by .png; empty when the path names no file.
std::string cutOutName(const std::string& input);
