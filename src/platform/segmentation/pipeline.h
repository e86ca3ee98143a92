#pragma once

// The segmentation of one picture, in the order it runs (pipeline.cc reads top to bottom):
//
//   1. The models' check and load start, each on a thread of its own (model.h,
//      detector_lifetime.h), and go on beside steps 2 and 3.
//   2. The picture is decoded (imaging/picture.h). Once its header is accepted, the foreground
//      model is told the size of its first look, to make ready for it while the pixels decode.
//   3. The picture is scaled for the network (imaging/network_input.h): at its own proportions,
//      and squashed to the network's square when that is another view of it.
//   4. The network's looks (second_look.h: the square first, a second look when it is unsure),
//      with the person detector and the object detector beside them on a thread of their own;
//      the models go back.
//   5. The subjects, a task that the first question about them runs (a batch asks on its
//      writing thread, beside the next picture's network): the refined matte (with the islands
//      a picture with its own transparency keeps), the instances found in it, and their split
//      among the people and objects found.
//   6. The masked picture of the instances selected (imaging/masked_image.h), drawn into the
//      full frame at the picture's own size.
//
// The platform objects (the request handler, the observation) hold what the steps hand on and
// call them; none of them makes a step of its own.

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/imaging/network_input.h"
#include "platform/imaging/picture.h"
#include "platform/index_set.h"
#include "platform/pixel_buffer.h"
#include "platform/segmentation/detections.h"
#include "platform/segmentation/focused_look.h"

namespace platform {

// Steps 1 and 2: the picture at `path`, or the encoded bytes `data` when not null, decoded,
// while the models load: the foreground model, and the detectors `withDetectors` (they serve a
// point of interest alone: without one, the subjects are drawn whole and how they part does not
// matter). `accepted`, when given, is called with the picture's size in pixels once its header
// has passed every check, before its pixels are decoded. Null plus the reason (and its kind in
// `why`) when the picture cannot be read (the loads begun for it stop then, unless the models
// are kept).
std::shared_ptr<DecodedPicture> decodeWhileModelsLoad(
    const std::string& path, const std::vector<std::uint8_t>* data,
    const std::function<void(std::uint64_t)>& accepted, std::string* reason, bool withDetectors,
    DecodeFailure* why = nullptr);

// The network's inputs for a picture: at its own proportions (the working size of the masked
// picture) and, when that is another view of it, squashed to the network's square.
struct NetworkInputs {
  NetworkInput own;
  std::unique_ptr<NetworkInput> square;
};

// Step 3. False plus the reason when the picture cannot be scaled.
bool scaleForNetwork(const DecodedPicture& picture, NetworkInputs* inputs, std::string* reason);

// What the network saw of a picture and made of it: its matte at the working size, the picture
// as it saw it there (RGB8, which guides the matte's scaling up), the people the person
// detector found in it and the other objects the object detector found (animals, vehicles,
// furniture), and its closer look at the person at the point of interest, when it took one
// (focused_look.h; else an empty look).
struct SeenPicture {
  WorkingSize size;
  std::vector<float> matte;
  std::vector<std::uint8_t> guide;
  std::vector<Detection> people;
  std::vector<Detection> objects;
  FocusedLook focus;
};

// Step 4, on `inputs` (which are let go as soon as they are done with). With a point of
// interest, the detectors look for people and objects beside the network (without one they do
// not run: nothing is asked of the subjects' parts), and when the point is on no subject of the
// network's matte but in a detected person's box, the network also looks closer at that person.
// False plus the reason when a model cannot be loaded or fails.
bool lookWithNetwork(const DecodedPicture& picture, NetworkInputs inputs, SeenPicture* seen,
                     std::string* reason, const std::optional<PicturePoint>& interest = {});

// True when some pixel of the network's matte reaches a subject's level: else the picture holds
// no subject at all.
bool holdsAnySubject(const SeenPicture& seen);

// The subjects as the platform gives them: the labels found (none when the matte holds no
// subject after all), the label mask (one byte per pixel at the working size, 0 for background;
// null when there are none) and the refined matte at the same size.
struct FoundSubjects {
  IndexSet allInstances;
  PixelBufferRef instanceMask;
  std::vector<float> matte;
};

// Step 5: the subjects of what the network saw, found as above. `picture` (may be null) is the
// picture decoded: where it has transparency of its own, the islands it keeps that the refined
// matte mostly takes as subject are kept whole (own_transparency.h). When the point of a
// closer look is still on no subject, the subject that look shows there is one more.
FoundSubjects findSubjects(const SeenPicture& seen, const DecodedPicture* picture);

// Step 5 as a task that the first to ask for the subjects runs, on its own thread and with its
// own share of the CPUs: a batch asks on its writing thread, beside the next picture's network.
std::shared_future<FoundSubjects> subjectsWhenAsked(std::shared_ptr<const SeenPicture> seen,
                                                    std::shared_ptr<const DecodedPicture> picture);

// Step 6: the full frame of `picture` as RGBA8, every pixel outside the `selected` instances
// (selected[label] for the labels 1 to 255) with alpha 0 and colour 0. `guide` is the picture
// as the network saw it at the label mask's size, or anything else when there is none (the
// picture is scaled for it then). Null plus the reason on failure.
PixelBufferRef drawMaskedPicture(const DecodedPicture& picture, const FoundSubjects& subjects,
                                 const std::vector<std::uint8_t>& guide, const bool selected[256],
                                 std::string* reason);

// The models stay loaded from one picture to the next from now on: the foreground network,
// loaded now (false plus the reason when it cannot be), and the detectors once a point of
// interest first needs them.
bool keepModels(std::string* reason);

}  // namespace platform
