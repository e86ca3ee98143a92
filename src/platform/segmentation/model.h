#pragma once

// The foreground network's lifetime in the process: the installed model file checked (its
// CRC-32 against the installed model's) and loaded on a thread of its own, begun before the
// picture is decoded so that the load goes on beside the decode and the scaling; taken by a
// segmentation for its looks (second_look.h decides which) and given back when they are done,
// to stay resident for the pictures after when the program keeps it, else let go before the
// masked picture needs the memory (the lifetime every model has, resident_model.h).

#include <cstdint>
#include <memory>
#include <string>

namespace platform {
namespace net {
class Network;
}

// Starts loading the model, unless it is loaded or being loaded.
void startLoadingModel();

// The size the network will first run at, once it is known: the load also makes ready what a
// run at that size needs (its plan, its memory), beside the decode. Only the first size given
// to a load counts; nothing happens when no load is going on.
void prepareModelFor(int firstWidth, int firstHeight);

// A load begun for a picture that turned out to be unreadable stops, unless the model is kept.
void stopLoadingModel();

// From now on the model stays loaded from one segmentation to the next (pictures of more than
// 64 million pixels still let it go, for the memory their masked picture needs). Loads it now:
// false plus the reason when it cannot be loaded.
bool keepModel(std::string* reason);

// The loaded network, waiting for its load (starting it when none was started): one user at a
// time. Null plus the reason when the model cannot be loaded.
std::unique_ptr<net::Network> takeModel(std::string* reason);

// The network back from its user: kept when the program keeps it and the picture
// (`pictureSize` pixels) is not among the largest, else let go (beside the run, or at once
// for the largest pictures, whose masked picture needs the memory).
void giveBackModel(std::unique_ptr<net::Network> network, std::uint64_t pictureSize);

// The settings of the libraries under the model that their environment would otherwise choose
// (oneDNN's). Once, at start-up.
void settleModelLibraries();

}  // namespace platform
