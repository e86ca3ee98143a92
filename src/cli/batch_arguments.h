#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/fail.h"
#include "platform/context.h"

// The batch's run configuration. Only the argument reader writes these, before the batch
// starts; from then on they are only read. `crop` (run_configuration.h) is the batch's too.

// The folder the cut-outs are written to, as given.
extern std::string outputDirectory;
// The pictures of this batch (of its shard, with --shard), in order, and for each the path of
// its cut-out (cli/batch_inputs.h says how it is named; empty when the input names no file).
extern std::vector<std::string> inputs;
extern std::vector<std::string> outputs;
// The form every cut-out is written in: --format, --background, --mask.
extern platform::ImageFileOptions outputForm;
// --skip-existing: an input whose output is already there is not done again.
extern bool skipExisting;

// The batch's usage line.
extern const char* const kBatchUsage;

// What --help or --version print on standard output, when one of them is among the
// arguments (not as the value of another option); the batch then does nothing else.
std::optional<std::string> batchInformation(const std::vector<std::string>& args);

// Fills the batch's configuration from the arguments after the program name, and refuses
// before any work what cannot be done: too few arguments, an unknown option or a bad value, a
// list that cannot be read, a folder that cannot be searched, an output folder that is not a
// folder or not writable, two pictures that would write the same cut-out, a cut-out that would
// be written over one of the pictures.
std::optional<Failure> readBatchArguments(const std::vector<std::string>& args);

// Makes the output folder, with its parents, when it is missing: once the batch is sure to
// start.
std::optional<Failure> makeOutputDirectory();
