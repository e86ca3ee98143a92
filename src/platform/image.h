// The image: the immutable picture that platform calls crop, move and render (context.h).
#pragma once

#include "platform/geometry.h"
#include "platform/pixel_buffer.h"

namespace platform {

// An immutable picture in image space (origin at the bottom-left). It refers to a pixel buffer
// and records a crop rectangle and a translation; nothing is copied until it is rendered.
class Image {
 public:
  Image() = default;
  // The buffer's pixels with the extent (0, 0, width, height); row 0 of the buffer is the top.
  explicit Image(PixelBufferRef buffer);

  Rect extent() const { return extent_; }
  // The part inside `rect` (the intersection of the two; empty when they do not meet).
  Image imageByCroppingToRect(const Rect& rect) const;
  // Moves the image. Only translations are supported: any other transform gives an empty image.
  Image imageByApplyingTransform(const AffineTransform& transform) const;

  const PixelBufferRef& buffer() const { return buffer_; }
  // Offset that maps image space to the buffer's own space (buffer x = image x - offsetX).
  double offsetX() const { return offsetX_; }
  double offsetY() const { return offsetY_; }

 private:
  PixelBufferRef buffer_;
  Rect extent_;
  double offsetX_ = 0;
  double offsetY_ = 0;
};

}  // namespace platform
