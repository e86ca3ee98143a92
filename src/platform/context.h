// The context images are drawn through: the options it is made with and the render of an image
// into memory. (Picture files are written from a buffer's rows: image_file.h.)
#pragma once

#include <cstddef>

#include "platform/color_space.h"
#include "platform/geometry.h"
#include "platform/image.h"
#include "platform/pixel_buffer.h"

namespace platform {

struct ContextOptions {
  ColorSpaceRef workingColorSpace;
};

// Renders images into memory.
class Context {
 public:
  explicit Context(const ContextOptions& options);

  // Fills `bitmap` (rows `rowBytes` apart, row 0 at the top of `bounds`) with the part of the
  // image inside `bounds`, as RGBA8 in the given colour space. Pixels outside the image are 0.
  void render(const Image& image, void* bitmap, std::ptrdiff_t rowBytes, const Rect& bounds,
              PixelFormat format, const ColorSpace* colorSpace) const;

 private:
  ContextOptions options_;
};

}  // namespace platform
