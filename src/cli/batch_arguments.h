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

// The options that choose the form of the cut-outs, --format and --background.
enum class FormOption { Format, Background };

// Reads one value of a form option into `form` as the batch reads it (the format names and
// colours of cutout/output_form.h). A refused value gives the batch's message, with the option
// named as `spelled` (the batch's "--format", the service's "format"); `given` false when the
// value is missing.
std::optional<Failure> readFormValue(FormOption option, const std::string& spelled,
                                     const std::string& value, bool given,
                                     platform::ImageFileOptions* form);

// Refuses the forms the batch refuses: the mask in another format or over a colour, the options
// named with `prefix` before them ("--" in the batch, nothing in the service).
std::optional<Failure> checkForm(const platform::ImageFileOptions& form, const std::string& prefix);

// Makes the output folder, with its parents, when it is missing: once the batch is sure to
// start.
std::optional<Failure> makeOutputDirectory(const BatchConfiguration& batch);
