// The memory gate (pixel_gate.h).

#include "cutout/pixel_gate.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/host/memory.h"

namespace {

// What a picture in flight may come to hold, at most, beside the models: the network's inputs
// and mattes at its working size, and per pixel of the picture its decoded pixels, the masked
// picture and the file's encoding (a batch of one 12-megapixel photo peaked about 115 MB above
// one of a small photo while the subject was still measured in a copy of the masked picture,
// some 48 MB of that: this allowed a third more, and is kept).
constexpr std::uint64_t kPhotoBytes = std::uint64_t{32} << 20;
constexpr std::uint64_t kBytesPerPixel = 10;

std::mutex gateMutex;
std::condition_variable gateChanged;
std::uint64_t pixelsInFlight = 0;  // guarded by gateMutex
std::uint64_t bytesInFlight = 0;   // guarded by gateMutex
std::size_t photosInFlight = 0;    // guarded by gateMutex
std::uint64_t memoryBase = 0;      // what the process held the last time nothing was in flight

// The control group's limit, less a margin for what the count of anonymous memory leaves out
// (the kernel's own for the process, the model file's pages while they are read); 0 for no
// limit. Read once, at the first picture.
std::uint64_t memoryBudget() {
  static const std::uint64_t budget = [] {
    const std::uint64_t limit = platform::host::cgroupMemoryLimit();
    if (limit == 0) return std::uint64_t{0};
    const std::uint64_t margin = std::max<std::uint64_t>(std::uint64_t{64} << 20, limit / 10);
    return limit > margin ? limit - margin : 1;
  }();
  return budget;
}

// A picture of `pixels` is let in when nothing else is in flight, or when it fits beside the
// others: within kPixelsInFlight, and within the memory budget with all that it and the
// pictures in flight may come to hold, counted over what the process held with none in flight
// (the models, the network's workspace), or over what it holds now where that is more.
bool fits(std::uint64_t pixels, std::uint64_t bytes) {
  const std::uint64_t budget = memoryBudget();
  if (photosInFlight == 0) {
    if (budget != 0) memoryBase = platform::host::anonymousMemory();
    return true;
  }
  if (pixelsInFlight + pixels > kPixelsInFlight) return false;
  if (budget == 0) return true;
  const std::uint64_t held =
      std::max(platform::host::anonymousMemory(), memoryBase + bytesInFlight);
  return held + bytes <= budget;
}

}  // namespace

HeldPixels holdPixels(std::uint64_t pixels, const std::function<bool()>& letThrough) {
  const HeldPixels held{pixels, kPhotoBytes + kBytesPerPixel * pixels};
  std::unique_lock<std::mutex> lock(gateMutex);
  // Memory given back inside the pictures in flight is seen at the next look.
  while (!fits(held.pixels, held.bytes) && !(letThrough && letThrough())) {
    gateChanged.wait_for(lock, std::chrono::milliseconds(20));
  }
  pixelsInFlight += held.pixels;
  bytesInFlight += held.bytes;
  ++photosInFlight;
  return held;
}

void releasePixels(HeldPixels* held) {
  if (held->bytes == 0) return;
  {
    std::lock_guard<std::mutex> lock(gateMutex);
    --photosInFlight;
    pixelsInFlight -= held->pixels;
    bytesInFlight -= held->bytes;
  }
  *held = HeldPixels{};
  gateChanged.notify_all();
}
