// The memory gate (pixel_gate.h).

#include "cutout/pixel_gate.h"

#include <condition_variable>
#include <mutex>

namespace {

std::mutex gateMutex;
std::condition_variable gateChanged;
std::uint64_t pixelsInFlight = 0;  // guarded by gateMutex

}  // namespace

void holdPixels(std::uint64_t pixels) {
  std::unique_lock<std::mutex> lock(gateMutex);
  gateChanged.wait(
      lock, [&] { return pixelsInFlight == 0 || pixelsInFlight + pixels <= kPixelsInFlight; });
  pixelsInFlight += pixels;
}

void releasePixels(std::uint64_t pixels) {
  {
    std::lock_guard<std::mutex> lock(gateMutex);
    pixelsInFlight -= pixels;
  }
  gateChanged.notify_all();
}
