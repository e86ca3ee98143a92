#pragma once

// The segmentation model of the process: the foreground network, checked (its CRC-32 against
// the installed model's) and loaded on a thread of its own from the moment a picture's header
// is accepted, so that the load goes on beside the decode and the scaling. A segmentation lets
// it go when it is done (before the masked picture needs the memory) unless the program keeps
// it for the pictures after.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// Starts loading the model, unless it is loaded or being loaded. `firstWidth` × `firstHeight`,
// when given, is the size the network will first run at: the load also makes ready what a run
// at that size needs (its plan, its memory), beside the decode.
void startLoadingModel(int firstWidth = 0, int firstHeight = 0);

// A load begun for a picture that turned out to be unreadable stops, unless the model is kept.
void stopLoadingModel();

// From now on the model stays loaded from one segmentation to the next (pictures of more than
// 64 million pixels still let it go, for the memory their masked picture needs). Loads it now:
// false plus the reason when it cannot be loaded.
bool keepModel(std::string* reason);

// Runs the network on `planes` (3 × height × width floats, normalised) into `matte` (height ×
// width floats in [0, 1]); false plus the reason when it fails.
using RunNetwork = std::function<bool(const float* planes, int width, int height, float* matte,
                                      std::string* reason)>;

// Waits for the model's load, then gives `segment` the loaded network to run as often as it
// needs (the looks of second_look.h); `pictureSize` is the pixels of the picture they come from.
// False plus the reason when the model cannot be loaded or `segment` fails.
bool segmentWithModel(
    std::uint64_t pictureSize,
    const std::function<bool(const RunNetwork& run, std::string* reason)>& segment,
    std::string* reason);

// The settings of the libraries under the model that their environment would otherwise choose
// (oneDNN's). Once, at start-up.
void settleModelLibraries();

}  // namespace platform
