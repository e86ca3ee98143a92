// The sRGB colour profile that libvips carries, which every PNG in colour is written with.
#pragma once

#include <cstdint>
#include <vector>

namespace platform {

// The profile's bytes, read from libvips once (empty when it has none).
const std::vector<std::uint8_t>& sRGBProfile();

}  // namespace platform
