// The cut-out of one picture for the faces that are not a command line (the service and the
// library): a picture file, or a picture's encoded bytes in memory, cut out with the batch's
// options by the tool's own steps (run.h) into the encoded cut-out in memory and the rectangle
// the report line gives, or the failure with the tool's status and message. Any number of
// threads may cut out pictures at once: each picture is decoded and written on the thread that
// asked for it, the network runs one picture at a time with the whole work pool (as the batch
// overlaps its photos), and the pictures in flight are held to the memory gate (pixel_gate.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cutout/bounds.h"
#include "cutout/outcome.h"
#include "cutout/run_configuration.h"
#include "platform/image_file.h"

// What to make of the picture: the tool's --crop and --point, and the batch's form (--format,
// --background, --mask).
struct CutoutOptions {
  bool crop = false;
  std::optional<NormalisedPoint> point;
  platform::ImageFileOptions form;
};

// The picture: the file at `path`, or, when `bytes` is set, the bytes a picture file would hold
// (let go as soon as they are decoded, unless the caller holds them too).
struct CutoutPicture {
  std::string path;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
};

// A finished cut-out: its file's bytes, and the rectangle written (reportLine of its w, h, x, y
// is the tool's report line).
struct Cutout {
  std::vector<std::uint8_t> encoded;
  Placement placement{};
};

// Everything the cut-outs need, once in the process: the installed models checked for (status
// 4 and the batch's message, naming the missing model file and what installs it, when one of
// the foreground model's and the detectors' files is missing), the imaging services started,
// and the models (the foreground model, the person detector and the object detector) loaded
// and kept for every cut-out after (the batch's failure when they cannot be loaded). May be
// called again after a failure, and from any thread.
std::optional<Failure> startCutouts();

// Cuts out the picture as the tool would (crop, point) and encodes it as the batch would (its
// form): the same pixels, and the same bytes as the batch's file. Returns the failure that
// ended it, if any.
std::optional<Failure> cutOutPicture(CutoutPicture picture, const CutoutOptions& options,
                                     Cutout* result);

// The media type of a cut-out in this form: image/png, image/webp or image/jpeg.
const char* mediaTypeOf(const platform::ImageFileOptions& form);
