// The bytes of a picture file, through the reading path the tool uses: the size refusal,
// orientation, conversion to sRGB RGBA8 and the planes the network would see, or the error.
// Like libvips' own fuzzers it starts libvips once, on one thread, with the cache off, and
// skips pictures whose header asks for more than a small decode.
#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vips/vips.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/host/cpus.h"
#include "platform/imaging/network_input.h"
#include "platform/imaging/picture.h"
#include "platform/imaging/vips_support.h"
#include "platform/net/network.h"

namespace {

constexpr std::uint64_t kMaxFuzzPixels = 512 * 512;
// The network's planes at a small size keep iterations fast; the path is the tool's own.
constexpr platform::WorkingSize kFuzzWorkingSize{64, 48};

void check(bool holds) {
  if (!holds) std::abort();
}

bool oneLine(const std::string& text) {
  return !text.empty() && text.find('\n') == std::string::npos;
}

// True when the header is readable, within the tool's limits and yet too large to decode
// quickly. Refusals of oversized headers are cheap and still go through the reading path.
bool tooSlowToDecode(const std::uint8_t* data, std::size_t size) {
  VipsImage* header = vips_image_new_from_buffer(data, size, "", nullptr);
  if (!header) {
    vips_error_clear();
    return false;
  }
  const auto width = static_cast<std::uint64_t>(vips_image_get_width(header));
  const auto height = static_cast<std::uint64_t>(vips_image_get_height(header));
  g_object_unref(header);
  const bool refused = width > platform::kMaxPictureSide || height > platform::kMaxPictureSide ||
                       width * height > platform::kMaxPicturePixels;
  return !refused && width * height > kMaxFuzzPixels;
}

// Standard error belongs to the tool's one message line: nothing a decoder library prints may
// reach it. While alive, this sends it to a memory file and stops the run if anything came.
class StandardErrorSilence {
 public:
  StandardErrorSilence() : saved_(dup(2)), sink_(memfd_create("stderr", 0)) {
    if (saved_ >= 0 && sink_ >= 0) dup2(sink_, 2);
  }
  ~StandardErrorSilence() {
    if (saved_ < 0 || sink_ < 0) return;
    dup2(saved_, 2);
    close(saved_);
    char text[512];
    const ssize_t n = pread(sink_, text, sizeof text - 1, 0);
    close(sink_);
    if (n > 0) {
      text[n] = 0;
      std::fprintf(stderr, "a library wrote to standard error:\n%s\n", text);
      std::abort();
    }
  }
  StandardErrorSilence(const StandardErrorSilence&) = delete;
  StandardErrorSilence& operator=(const StandardErrorSilence&) = delete;

 private:
  int saved_;
  int sink_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Sanitizer reports keep a standard error of their own while the real one is silenced.
  __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(dup(2))));
  platform::host::setThreadBudget(1);
  std::string error;
  if (!platform::vips_support::start(&error)) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (tooSlowToDecode(data, size)) return 0;

  std::string error;
  std::unique_ptr<platform::DecodedPicture> picture;
  {
    const StandardErrorSilence silence;
    picture = platform::decodePictureBuffer(data, size, &error);
  }
  if (!picture) {
    check(oneLine(error));
    return 0;
  }
  const std::size_t width = picture->width;
  const std::size_t height = picture->height;
  check(width > 0 && height > 0 && width <= platform::kMaxPictureSide &&
        height <= platform::kMaxPictureSide && width * height <= platform::kMaxPicturePixels);
  check(picture->pixels != nullptr);
  if (!picture->hasAlpha) {
    for (std::size_t y = 0; y < height; ++y) {
      for (std::size_t x = 0; x < width; ++x) check(picture->row(y)[4 * x + 3] == 255);
    }
  }

  platform::NetworkInput input;
  if (!platform::makeNetworkInput(*picture, kFuzzWorkingSize, &input, &error)) {
    check(oneLine(error));
    return 0;
  }
  const std::size_t plane = std::size_t{kFuzzWorkingSize.width} * kFuzzWorkingSize.height;
  check(input.size.width == kFuzzWorkingSize.width && input.size.height == kFuzzWorkingSize.height);
  check(input.planes.size() == 3 * plane);
  for (const float v : input.planes) check(std::isfinite(v) && v >= -0.5f && v < 0.5f);
  return 0;
}
