// The cut-out's measures: the visible subject's box in the masked picture, the rectangle cut out
// and reported (the whole frame, or that box with --crop), and the report line that gives it.
// All in the picture's pixels, origin at the top-left.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/pixel_buffer.h"

// The smallest box of columns and rows holding every pixel whose alpha is not zero.
struct SubjectBounds {
  std::int64_t minX;
  std::int64_t maxX;
  std::int64_t minY;
  std::int64_t maxY;
};

// The rectangle cut out and reported, in pixel coordinates (origin at the top-left).
struct Placement {
  std::int64_t x;
  std::int64_t y;
  std::int64_t w;
  std::int64_t h;
};

// The box of the RGBA8 `picture`; none when no pixel is visible.
std::optional<SubjectBounds> subjectBounds(const platform::PixelBuffer& picture);

Placement placement(const SubjectBounds& bounds, bool cropToSubject, std::int64_t width,
                    std::int64_t height);

// {"w":W,"h":H,"x":X,"y":Y} followed by a line feed.
std::string reportLine(std::int64_t w, std::int64_t h, std::int64_t x, std::int64_t y);
