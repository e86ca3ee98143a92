#pragma once

// The network first reads the picture at its own proportions, and on most photos it is sure of
// what it sees. On some it is not: a subject whose colour is close to the background's (green
// hair on a lawn), a small subject in a large scene. There its matte is unsure over a wide area,
// and it changes a great deal with the proportions it is given: the same picture squashed to a
// square is often seen right where the first view was not, and the other way round. Such a
// matte gets a second look: the network runs again on the picture squashed to a square no larger
// than the two looks together can afford, and the two mattes are combined: what the first saw
// and the square is sure of is lifted, the haze that only the first shows goes.

#include <cstddef>

namespace platform {

// A matte is unsure when its pixels between kUnsureLow and kUnsureHigh number at least
// kSecondLookUnsure times those above one half (a sure subject has only its edge between).
inline constexpr float kUnsureLow = 0.1f;
inline constexpr float kUnsureHigh = 0.9f;
inline constexpr double kSecondLookUnsure = 0.2;

// The square shows the network something new only when the picture's proportions are far
// enough from it: the long side at least kSecondLookProportions times the short one.
inline constexpr double kSecondLookProportions = 1.1;
bool proportionsAllowSecondLook(std::size_t width, std::size_t height);

// The side of the second look's square for a first look of firstWidth × firstHeight: the two
// looks together see no more pixels than one look at the square of `side` (so they cost no
// more than the network at the size it was trained on), rounded down to a multiple of 32; 0
// when less than kSmallestSecondLook would remain.
inline constexpr int kSmallestSecondLook = 256;
int secondLookSide(int firstWidth, int firstHeight, int side);

// `matte`: `count` values in [0, 1]. True when the network was unsure of it, as above (also for
// a matte with nothing above one half but something unsure).
bool needsSecondLook(const float* matte, std::size_t count);

// Where the first look is the higher, what it is sure of (kLookSureHigh or more) stays; what it
// is not sure of (below kLookSureLow) takes the square's lower value, so a haze that only the
// first shows (the background beside a cat's cheek at 0.3 in one look, 0 in the other) goes. In
// between the one blends into the other. Where the square is the higher, what it is sure of
// lifts the first towards it, as far as the first saw something there at all (kLookPresent or
// more; none where the first saw nothing): the square's smaller view may see shadows on the
// ground as subject, and it only completes what the first saw faintly (a polar bear half seen).
inline constexpr float kLookSureLow = 0.2f;
inline constexpr float kLookSureHigh = 0.5f;
inline constexpr float kLookPresent = 0.05f;

// Combines `matte` (width × height) with `other` (otherWidth × otherHeight, the same picture
// as the second look saw it) as above, in place, `other` read at the same point of the picture:
// bilinear between pixel centres, working pixel x's centre at picture point
// (x + 0.5) × pictureWidth / width as the network's input was scaled.
void combineWithSecondLook(float* matte, int width, int height, const float* other, int otherWidth,
                           int otherHeight);

}  // namespace platform
