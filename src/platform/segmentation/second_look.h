#pragma once

// The network reads the picture squashed to its square, as it was trained, and on most photos it
// is sure of what it sees. On some it is not: a subject whose colour is close to the
// background's (green hair on a lawn), a small subject in a large scene. There its matte is
// unsure over a wide area, and it changes a great deal with the proportions it is given: the
// same picture at its own proportions is often seen right where the square was not, and the
// other way round. Such a matte gets a second look: the network runs again on the picture at
// its own proportions, and the two mattes are combined: what either look is sure of stays, the
// haze that only one of them shows goes.

#include <cstddef>

namespace platform {

// A matte is unsure when its pixels between kUnsureLow and kUnsureHigh number at least
// kSecondLookUnsure times those above one half (a sure subject has only its edge between).
inline constexpr float kUnsureLow = 0.1f;
inline constexpr float kUnsureHigh = 0.9f;
inline constexpr double kSecondLookUnsure = 0.2;

// The picture at its own proportions shows the network something new only when they are far
// enough from its square: the long side at least kSecondLookProportions times the short one.
inline constexpr double kSecondLookProportions = 1.1;
bool proportionsAllowSecondLook(std::size_t width, std::size_t height);

// `matte`: `count` values in [0, 1]. True when the network was unsure of it, as above (also for
// a matte with nothing above one half but something unsure).
bool needsSecondLook(const float* matte, std::size_t count);

// What either look is sure of (kLookSureHigh or more) stays at the higher of the two: a subject
// the square missed and the picture at its own proportions sees, or the other way round, is
// whole. What neither is sure of takes the lower: a haze that only one of them sees (the
// background beside a cat's cheek at 0.3 in one look, 0 in the other) goes. In between the one
// blends into the other.
inline constexpr float kLookSureLow = 0.2f;
inline constexpr float kLookSureHigh = 0.5f;

// Combines `matte` (width × height) with `other` (otherWidth × otherHeight, the same picture
// at other proportions) as above, in place, `other` read at the same point of the picture:
// bilinear between pixel centres, working pixel x's centre at picture point
// (x + 0.5) × pictureWidth / width as the network's input was scaled.
void combineWithSecondLook(float* matte, int width, int height, const float* other, int otherWidth,
                           int otherHeight);

}  // namespace platform
