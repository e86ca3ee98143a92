/*
 * Compares the requested name by its text and makes a new sRGB object for a match.
 */
#include "platform/color_space.h"

#include <cstring>

namespace platform {

const char* const kColorSpaceSRGB = "kCGColorSpaceSRGB";

ColorSpaceRef colorSpaceCreateWithName(const char* name) {
  if (!name || std::strcmp(name, kColorSpaceSRGB) != 0) return nullptr;
  return std::make_shared<const ColorSpace>(kColorSpaceSRGB);
}

}  // namespace platform
