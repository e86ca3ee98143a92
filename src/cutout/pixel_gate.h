// The memory gate of the cut-outs in flight in one process (a batch's photos, the service's and
// the library's pictures): no more pixels held at once than kPixelsInFlight, or one picture
// alone when it is larger.
#pragma once

#include <cstdint>

// Pictures whose pixels are in memory at once, in all: at most this many pixels, or the one
// picture alone when it is larger. Three 12-megapixel photos fit: one decoded, one segmented,
// one written.
inline constexpr std::uint64_t kPixelsInFlight = 48'000'000;

// Waits until the picture's pixels fit beside those held, then holds them.
void holdPixels(std::uint64_t pixels);

// Gives back pixels held.
void releasePixels(std::uint64_t pixels);
