// The batch's pipeline: the configuration it is given, and every picture of it cut out as the
// tool would, the network's looks at one picture beside the previous one's subjects and write
// and the next one's decode, with no more in memory at once than the gate lets in.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cutout/outcome.h"
#include "platform/image_file.h"

// What a batch does, as its command line (cli/batch_arguments.h) says it.
struct BatchConfiguration {
  // The folder the cut-outs are written to, as given.
  std::string outputDirectory;
  // The pictures of this batch (of its shard, with --shard), in order, and for each the path
  // of its cut-out (cli/batch_inputs.h says how it is named; empty when the input names no
  // file).
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  // What fails for each picture before any work (cli/batch_inputs.h), none for the others.
  std::vector<std::optional<Failure>> failures;
  // The form every cut-out is written in: --format, --background, --mask.
  platform::ImageFileOptions form;
  // --crop: each cut-out cropped to the visible subject.
  bool crop = false;
  // --skip-existing: an input whose output is already there, made from the same input with
  // the same options, is not done again, nor one that another batch writing into the same
  // folder is doing.
  bool skipExisting = false;
};

// The exit status of a batch that stopped because its outputs cannot be written (a full disk,
// a used-up quota, a read-only file system).
inline constexpr int kStatusWritesStopped = 5;

// The batch: every picture of `batch` cut out as the tool would, each in the batch's form (PNG,
// WebP, JPEG, laid over a colour, the mask), with a record of the input and the options it was
// made with (platform/image_file.h), which --skip-existing reads back. One report line per picture
// on standard output, in order, each as soon as it is known; on a terminal, a progress line on
// standard error and a closing summary (batch_report.h). Each cut-out takes the place of its
// output only when complete. With --skip-existing each picture is claimed before any work on
// it (platform/files/claims.h), so that batches sharing the output folder share the pictures
// out. The pictures in flight take no more memory than the control group's limit leaves
// (platform/host/memory.h), one at a time if need be.
//
// A write that fails for a reason every later one would share (no space, no quota left, a
// read-only file system) stops the batch after that picture's line; SIGINT and SIGTERM (held
// back by holdStops, batch_signals.h) stop it once the picture being written is done. Either
// way a line on standard error says so, with the count of pictures left. Returns the exit
// status: 0 when no picture failed, 1 when one did, kStatusWritesStopped after such a stop;
// after a signal the process ends by that signal.
int runBatch(const BatchConfiguration& batch);
