// The batch's command line: its options read into the batch's configuration, the inputs
// expanded and checked, and what --help and --version print.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cutout/batch_pipeline.h"
#include "cutout/outcome.h"

// The batch's usage line.
extern const char* const kBatchUsage;

// What -h, --help or --version print on standard output, when one of them is among the
// arguments (not as the value of another option); the batch then does nothing else.
std::optional<std::string> batchInformation(const std::vector<std::string>& args);

// Fills `batch` from the arguments after the program name (an option's value after it or
// after `=`: --format=webp), and refuses before any work what cannot be done: too few
// arguments, an unknown option or a bad value (the values' spellings are
// cutout/output_form.h's), a list that cannot be read, an output folder that is not a folder or
// not writable. What fails for single pictures (a folder that cannot be read, two pictures for
// one cut-out, a cut-out over a picture) is in `batch->failures`, for their own lines.
std::optional<Failure> readBatchArguments(const std::vector<std::string>& args,
                                          BatchConfiguration* batch);

// Makes the output folder, with its parents, when it is missing: once the batch is sure to
// start.
std::optional<Failure> makeOutputDirectory(const BatchConfiguration& batch);
