#pragma once

#include <cstddef>

#include "platform/color_space.h"
#include "platform/error.h"
#include "platform/file_url.h"
#include "platform/geometry.h"
#include "platform/image.h"
#include "platform/pixel_buffer.h"

namespace platform {

struct ContextOptions {
  ColorSpaceRef workingColorSpace;
};

struct PNGOptions {};

// Renders images into memory and writes them as files.
class Context {
 public:
  explicit Context(const ContextOptions& options);

  // Fills `bitmap` (rows `rowBytes` apart, row 0 at the top of `bounds`) with the part of the
  // image inside `bounds`, as RGBA8 in the given colour space. Pixels outside the image are 0.
  void render(const Image& image, void* bitmap, std::ptrdiff_t rowBytes, const Rect& bounds,
              PixelFormat format, const ColorSpace* colorSpace) const;

  // Writes the image's extent as an 8-bit RGBA PNG marked as sRGB.
  bool writePNGRepresentationOfImage(const Image& image, const FileUrl& url, PixelFormat format,
                                     const ColorSpace* colorSpace, const PNGOptions& options,
                                     Error* error) const;

 private:
  ContextOptions options_;
};

}  // namespace platform
