// The tool's cut-out from start to end, and the steps of it the batch shares: the segmentation
// performed, the subjects chosen (every one, or the one under --point), the masked picture
// written as the cut-out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "cutout/bounds.h"
#include "cutout/outcome.h"
#include "cutout/run_configuration.h"
#include "platform/file_url.h"
#include "platform/image_file.h"
#include "platform/index_set.h"
#include "platform/observation.h"
#include "platform/request.h"
#include "platform/request_handler.h"

// The cut-out run: segments `input`, keeps the selected subjects, writes the PNG to `output`
// and prints the report line. Returns only on success; every failure ends the process.
void run();

// The steps of a cut-out, which the run takes one after the other and a batch of photos takes
// side by side for different photos. Each returns the failure that ends the cut-out, if any.

// Decodes the picture and scales it for the network ahead of the perform (which then only
// segments). `accepted`, when given, is called with the picture's size in pixels once its header
// has passed every check, before its pixels are decoded. `forAPoint`: the cut-out will be of the
// subject at a point, whose detectors then load beside the decode.
std::optional<Failure> readPicture(platform::ImageRequestHandler& handler,
                                   const std::function<void(std::uint64_t)>& accepted = nullptr,
                                   bool forAPoint = false);

// Performs the request on the handler and chooses the subjects: every instance, or the one
// under `at`. On success `observation` and `selection` are set. The two halves, performing
// and choosing, may run on different threads (the observation's subjects are found when the
// choosing first asks for them); the performing is told of `at` too, for a closer look at a
// person there whom the network's matte leaves out.
std::optional<Failure> segmentPicture(platform::ImageRequestHandler& handler,
                                      platform::ForegroundInstanceMaskRequest& request,
                                      const std::optional<NormalisedPoint>& at,
                                      const platform::InstanceMaskObservation** observation,
                                      platform::IndexSet* selection);
std::optional<Failure> performSegmentation(platform::ImageRequestHandler& handler,
                                           platform::ForegroundInstanceMaskRequest& request,
                                           const std::optional<NormalisedPoint>& at = std::nullopt);
std::optional<Failure> chooseSubjects(const platform::ForegroundInstanceMaskRequest& request,
                                      const std::optional<NormalisedPoint>& at,
                                      const platform::InstanceMaskObservation** observation,
                                      platform::IndexSet* selection);

// Makes the masked picture of the selection, measures the visible subject on it, and writes the
// placement rectangle (the whole frame, or the subject's box with `cropToSubject`) from its rows
// to `to`: as the tool's PNG, or in the form `as` gives. On success `written` is the rectangle
// written.
std::optional<Failure> writeSubject(const platform::InstanceMaskObservation& observation,
                                    const platform::IndexSet& selection,
                                    const platform::FileUrl& to, bool cropToSubject,
                                    Placement* written, const platform::ImageFileOptions& as = {});

// The same cut-out into memory: `encoded` holds the bytes writeSubject would write to a file.
std::optional<Failure> encodeSubject(const platform::InstanceMaskObservation& observation,
                                     const platform::IndexSet& selection, bool cropToSubject,
                                     const platform::ImageFileOptions& as,
                                     std::vector<std::uint8_t>* encoded, Placement* written);
