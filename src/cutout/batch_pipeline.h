// The batch's pipeline: the configuration it is given, and every picture of it cut out as the
// tool would, the next one decoded while the network runs on the current one and the one before
// is written, with no more pixels in memory at once than the gate lets in.
#pragma once

#include <string>
#include <vector>

#include "platform/context.h"

// What a batch does, as its command line (cli/batch_arguments.h) says it.
struct BatchConfiguration {
  // The folder the cut-outs are written to, as given.
  std::string outputDirectory;
  // The pictures of this batch (of its shard, with --shard), in order, and for each the path
  // of its cut-out (cli/batch_inputs.h says how it is named; empty when the input names no
  // file).
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  // The form every cut-out is written in: --format, --background, --mask.
  platform::ImageFileOptions form;
  // --crop: each cut-out cropped to the visible subject.
  bool crop = false;
  // --skip-existing: an input whose output is already there is not done again.
  bool skipExisting = false;
};

// The batch: every picture of `batch` cut out as the tool would, each in the batch's form (PNG,
// WebP, JPEG, laid over a colour, the mask). One report line per picture on standard output, in
// order, each as soon as it is known; on a terminal, a progress line on standard error and a
// closing summary (batch_report.h). Each cut-out takes the place of its output only when
// complete; with --skip-existing an output that is there is left as it is. SIGINT and SIGTERM
// (held back by holdStops, batch_signals.h) end the batch once the picture being written is
// done; the process then ends by the signal. Returns the exit status: 0 when no picture failed,
// else 1.
int runBatch(const BatchConfiguration& batch);
