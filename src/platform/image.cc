#include "platform/image.h"

#include <algorithm>
#include <utility>

namespace platform {

Image::Image(PixelBufferRef buffer) : buffer_(std::move(buffer)) {
  if (buffer_) {
    extent_ = rectMake(0, 0, static_cast<double>(buffer_->width()),
                       static_cast<double>(buffer_->height()));
  }
}

Image Image::imageByCroppingToRect(const Rect& rect) const {
  // A rectangle given with a negative size spans the same area as its positive form.
  Rect r = rect;
  if (r.width < 0) r = rectMake(r.x + r.width, r.y, -r.width, r.height);
  if (r.height < 0) r = rectMake(r.x, r.y + r.height, r.width, -r.height);
  const double x0 = std::max(extent_.x, r.x);
  const double y0 = std::max(extent_.y, r.y);
  const double x1 = std::min(extent_.x + extent_.width, r.x + r.width);
  const double y1 = std::min(extent_.y + extent_.height, r.y + r.height);
  Image cropped = *this;
  // Nothing in common gives an empty image; its origin says where the rectangle was.
  cropped.extent_ =
      (x1 > x0 && y1 > y0) ? rectMake(x0, y0, x1 - x0, y1 - y0) : rectMake(r.x, r.y, 0, 0);
  return cropped;
}

Image Image::imageByApplyingTransform(const AffineTransform& t) const {
  Image moved = *this;
  if (t.a != 1 || t.b != 0 || t.c != 0 || t.d != 1) {
    // Only translations are supported; anything else gives an empty image.
    moved.buffer_.reset();
    moved.extent_ = Rect{};
    return moved;
  }
  moved.extent_.x += t.tx;
  moved.extent_.y += t.ty;
  moved.offsetX_ += t.tx;
  moved.offsetY_ += t.ty;
  return moved;
}

}  // namespace platform
