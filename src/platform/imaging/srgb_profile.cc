/*
 * Copies libvips' "srgb" profile on the first call; later calls share that vector, even an empty
 * one.
 */
#include "platform/imaging/srgb_profile.h"

#include <vips/vips.h>

namespace platform {

const std::vector<std::uint8_t>& sRGBProfile() {
  static const std::vector<std::uint8_t> profile = [] {
    std::vector<std::uint8_t> bytes;
    VipsBlob* blob = nullptr;
    if (vips_profile_load("srgb", &blob, nullptr) == 0 && blob) {
      std::size_t size = 0;
      const auto* data = static_cast<const std::uint8_t*>(vips_blob_get(blob, &size));
      if (data) bytes.assign(data, data + size);
      vips_area_unref(VIPS_AREA(blob));
    }
    // A failed load leaves text in the process-wide error log, where a later takeMessages() would
    // report it.
    vips_error_clear();
    return bytes;
  }();
  return profile;
}

}  // namespace platform
