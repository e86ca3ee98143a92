// What the programs ask of the system besides imaging and segmentation: the check that the
// installed models are there, standard error and output, the imaging services' start, and the
// process's exit.
#pragma once

#include <cstddef>
#include <string>

#include "platform/error.h"

namespace platform {

// Whether the segmentation can run: the installed models (the foreground model, the person
// detector's two files and the object detector's two) are where the build put them and have
// their expected sizes. (Without them the programs end with the status of a system that lacks
// the segmentation, cutout/outcome.h.)
bool modelsInstalled();

// When they are not: which installed model file is missing or of the wrong size and what
// installs it ("PATH is missing (SCRIPT PATH installs it)"); empty when all are there.
std::string missingModelFile();

// The standard-error file handle: one write of all the bytes; the result is not reported. From
// `initialize` on, it is the stream standard error was then, whatever the descriptor 2 is
// made to point at later.
void standardErrorWriteData(const void* data, std::size_t size);

// Standard output, for the report line. Returns false when not every byte was written.
bool standardOutputWrite(const void* data, std::size_t size);

// Starts the imaging services. Call it once from main before anything else (the platform
// starts them itself on first use otherwise). False plus an error when they cannot start.
bool initialize(Error* error);

// Process exit with a status.
[[noreturn]] void exitProcess(int status);

}  // namespace platform
