// Colour spaces, known by name; this platform knows sRGB alone.
#pragma once

#include <memory>
#include <string>

namespace platform {

class ColorSpace {
 public:
  explicit ColorSpace(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

using ColorSpaceRef = std::shared_ptr<const ColorSpace>;

extern const char* const kColorSpaceSRGB;

// The named colour space, or null for a name this platform does not know. Only sRGB is known.
ColorSpaceRef colorSpaceCreateWithName(const char* name);

}  // namespace platform
