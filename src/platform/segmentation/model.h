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

// The picture at a second working size, for a matte the network is unsure of (second_look.h):
// its size (none when 0) and how to make the network's input at it (3 × height × width floats,
// normalised; false plus the reason when it cannot be made).
struct SecondLook {
  int width = 0;
  int height = 0;
  std::function<bool(std::vector<float>* planes, std::string* reason)> makePlanes;
};

// Runs the network on `planes` (3 × height × width floats, normalised) into `matte` (height ×
// width floats in [0, 1]), waiting for the model's load first; `pictureSize` is the pixels of
// the picture they come from. When the matte is unsure and `secondLook` names another size, the
// network runs again on the picture at that size and `matte` combines the two. False
// plus the reason when the model cannot be loaded or the network fails.
bool segmentWithModel(const float* planes, int width, int height, std::uint64_t pictureSize,
                      float* matte, std::string* reason, const SecondLook& secondLook = {});

// The settings of the libraries under the model that their environment would otherwise choose
// (oneDNN's). Once, at start-up.
void settleModelLibraries();

}  // namespace platform
