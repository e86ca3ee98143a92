// The memory gate of the cut-outs in flight in one process (a batch's photos, the service's and
// the library's pictures): no more pixels held at once than kPixelsInFlight, and no more memory
// than the control group's limit leaves (platform/host/memory.h), or one picture alone when it
// is larger.
#pragma once

#include <cstdint>
#include <functional>

// Pictures whose pixels are in memory at once, in all: at most this many pixels, or the one
// picture alone when it is larger. Four 12-megapixel photos fit: one being decoded, one
// segmented and one written, with room for the next.
inline constexpr std::uint64_t kPixelsInFlight = 48'000'000;

// What one picture holds of the gate: its pixels, and the memory it may come to hold.
struct HeldPixels {
  std::uint64_t pixels = 0;
  std::uint64_t bytes = 0;
};

// Waits until a picture of `pixels` fits beside those in flight, then holds it: at once when
// nothing else is in flight; else within kPixelsInFlight and, under a control group's memory
// limit, within that limit (less a margin) with all that it and the pictures in flight may
// come to hold. `letThrough`, when given, is asked while waiting: once it answers true the
// picture is let in at once (a batch that stops lets it through, to be abandoned).
HeldPixels holdPixels(std::uint64_t pixels, const std::function<bool()>& letThrough = {});

// Gives back what `held` holds (nothing when it holds nothing), and clears it.
void releasePixels(HeldPixels* held);
