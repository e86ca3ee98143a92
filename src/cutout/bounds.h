// The cut-out's measures: the visible subject's box in the rendered picture, the rectangle cut
// out and reported (the whole frame, or that box with --crop), the same rectangle in image space,
// and the report line that gives it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/geometry.h"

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

// `bitmap` is RGBA8 with rows of exactly 4 × width bytes, row 0 at the top.
std::optional<SubjectBounds> subjectBounds(const std::uint8_t* bitmap, std::int64_t width,
                                           std::int64_t height);

Placement placement(const SubjectBounds& bounds, bool cropToSubject, std::int64_t width,
                    std::int64_t height);

// The same rectangle in image space, whose origin is at the bottom-left of a frame `height`
// rows tall.
platform::Rect imageSpaceRect(const Placement& p, std::int64_t height);

// {"w":W,"h":H,"x":X,"y":Y} followed by a line feed.
std::string reportLine(std::int64_t w, std::int64_t h, std::int64_t x, std::int64_t y);
