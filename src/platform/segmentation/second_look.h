#pragma once

// The look policy: the sizes the network looks at a picture at (the first look, and when a
// second one is taken), and how their mattes become one. The network itself is the model's
// (model.h); the looks get it as a function that runs it.
//
// The network was trained on pictures squashed to its square, and it first sees the picture so;
// on most photos it is sure of what it sees there. On some it is not: a subject whose colour is
// close to the background's (green hair on a lawn), a small subject in a large scene, a second
// subject it sees faintly. There its matte is unsure over a wide area, and it changes a great
// deal with the proportions it is given: the same picture at its own proportions is often seen
// right where the square was not, and the other way round. Such a picture gets a second look at
// its own proportions, and the two mattes are combined: what either look is sure of stays at the
// higher of the two, so that a subject that one view misses is whole; what neither is sure of
// takes the lower, so that a haze that only one of them shows goes. But a region that only one
// look is sure of, that the other does not see at all and that is not joined to what both are
// sure of, is not a subject of its own beside the one they agree on: a railing behind a runner,
// another animal of the herd, a patch of lawn that one view takes for a subject. It keeps the
// lower value.
//
// The matte that comes out is at the picture's own proportions, the working size of the masked
// picture (whose guide is the picture as that look saw it): the square's matte is read there at
// the same points of the picture.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/imaging/network_input.h"

namespace platform {

// A matte is unsure when its pixels between kUnsureLow and kUnsureHigh number at least
// kSecondLookUnsure times those above one half (a sure subject has only its edge between).
inline constexpr float kUnsureLow = 0.1f;
inline constexpr float kUnsureHigh = 0.9f;
inline constexpr double kSecondLookUnsure = 0.2;

// The square is another view of the picture only when the picture's proportions are far enough
// from it: the long side at least kSecondLookProportions times the short one. A picture closer
// to the square gets one look, at its own proportions.
inline constexpr double kSecondLookProportions = 1.1;
bool proportionsAllowSecondLook(std::size_t width, std::size_t height);

// The sizes the network may look at a picture of this size at: the picture at its own
// proportions (workingSizeFor, also the working size of the masked picture), and squashed to
// the network's square when the square is another view of it (else `square` is 0 × 0).
struct LookSizes {
  WorkingSize own;
  WorkingSize square;
};
LookSizes lookSizes(std::uint64_t width, std::uint64_t height);

// The size of the network's first look at a picture of this size: its square where the picture
// gets one, else the picture at its own proportions.
WorkingSize firstLookSize(std::uint64_t width, std::uint64_t height);

// `matte`: `count` values in [0, 1]. True when the network was unsure of it, as above (also for
// a matte with nothing above one half but something unsure).
bool needsSecondLook(const float* matte, std::size_t count);

// What either look is sure of (kLookSureHigh or more) stays at the higher of the two; what
// neither is sure of (both below kLookSureLow) takes the lower. In between the one blends into
// the other.
inline constexpr float kLookSureLow = 0.2f;
inline constexpr float kLookSureHigh = 0.5f;
// Except in a region that only one look is sure of (8-connected pixels where one is at
// kLookSureHigh or more and the other not): it keeps the lower value when less than
// kLookJoinedShare of its outline (the pixels next to it) is sure in both looks, the other look
// sees it at less than kLookSeen on average, and both looks are sure of at least
// kLookAgreedShare of its area elsewhere. So a subject one view half missed (joined to what both
// see), a part the other view sees faintly, and the only subject either look finds all stay.
inline constexpr double kLookJoinedShare = 0.1;
inline constexpr float kLookSeen = kUnsureLow;
inline constexpr double kLookAgreedShare = 0.1;

// `matte` and `other`: the two looks on one grid (width × height); the combination into `matte`.
void combineLooks(float* matte, const float* other, int width, int height);

// Combines `matte` (width × height) with `other` (otherWidth × otherHeight, the same picture as
// the other look saw it) as combineLooks does, `other` read at the same point of the picture:
// bilinear between pixel centres, working pixel x's centre at picture point
// (x + 0.5) × pictureWidth / width as the network's input was scaled.
void combineWithSecondLook(float* matte, int width, int height, const float* other, int otherWidth,
                           int otherHeight);

// The network's inputs for one picture (each 3 × height × width floats, normalised): at its own
// proportions (width × height, the working size), and squashed to its square of squareSide
// (none when squarePlanes is null).
struct PictureLooks {
  int width = 0;
  int height = 0;
  const float* planes = nullptr;
  int squareSide = 0;
  const float* squarePlanes = nullptr;
};

// Runs the network on `planes` (3 × height × width floats, normalised) into `matte` (height ×
// width floats in [0, 1]); false plus the reason when it fails.
using RunNetwork = std::function<bool(const float* planes, int width, int height, float* matte,
                                      std::string* reason)>;

// Runs the network as above (the square first, the picture at its own proportions when the
// square is unsure; without a square, only the picture at its own proportions) into `matte`
// (width × height). False plus the reason when the network fails.
bool lookAtPicture(const RunNetwork& run, const PictureLooks& looks, float* matte,
                   std::string* reason);

}  // namespace platform
