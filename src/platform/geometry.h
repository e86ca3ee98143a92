#pragma once

namespace platform {

// Rectangles in image space: origin at the bottom-left, y growing upwards.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

inline Rect rectMake(double x, double y, double width, double height) {
  return Rect{x, y, width, height};
}
inline double rectGetWidth(const Rect& r) { return r.width; }
inline double rectGetHeight(const Rect& r) { return r.height; }
inline double rectGetMinX(const Rect& r) { return r.x; }
inline double rectGetMinY(const Rect& r) { return r.y; }

// Only translations are needed by the tool; the general form is kept for its shape.
struct AffineTransform {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
};

inline AffineTransform affineTransformMakeTranslation(double tx, double ty) {
  return AffineTransform{1, 0, 0, 1, tx, ty};
}

}  // namespace platform
