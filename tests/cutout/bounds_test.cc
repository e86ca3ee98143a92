// The subject's bounds (every visible pixel counts, on the padded rows of a pixel buffer), its
// placement with and without the crop, and the report line.

#include "cutout/bounds.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace {

// An RGBA8 buffer with the given pixels visible; colour bytes are set everywhere, and every
// byte past the width of a row, so that a reader of the wrong byte, or one that ignores the row
// stride, shows.
platform::PixelBufferRef bitmap(std::int64_t w, std::int64_t h,
                                const std::vector<std::pair<int, int>>& visible,
                                std::uint8_t alpha = 1) {
  const auto buffer = std::make_shared<platform::PixelBuffer>(
      static_cast<std::size_t>(w), static_cast<std::size_t>(h), platform::PixelFormat::RGBA8);
  platform::PixelBuffer& b = *buffer;
  for (std::size_t r = 0; r < b.height(); ++r) {
    std::uint8_t* row = b.row(r);
    // Fills the gap between the last pixel and the row's stride with 255, so code that treats
    // padding as pixels finds visible alpha there and reports a box too wide.
    std::memset(row + 4 * b.width(), 255, b.bytesPerRow() - 4 * b.width());
    // Only the three colour bytes are set. Alpha, at i + 3, stays as the new buffer had it, so the
    // cases rely on it starting at zero.
    for (std::size_t i = 0; i < 4 * b.width(); i += 4) row[i] = row[i + 1] = row[i + 2] = 255;
  }
  // Pairs are (column, row), while the buffer is addressed row first: {3, 2} sets byte 4 * 3 + 3 =
  // 15 of row 2.
  for (auto [c, r] : visible) b.row(static_cast<std::size_t>(r))[4 * c + 3] = alpha;
  return buffer;
}

// These cases use the default alpha of 1, the faintest that isn't zero, so a threshold above that
// would lose the subject. Both ends of a box are inclusive, in the order minX, maxX, minY, maxY:
// pixels (1, 4) and (7, 1) give {1, 7, 1, 4}, though neither lies on the box's top-left corner.
TEST(SubjectBounds, Boxes) {
  struct Case {
    const char* name;
    std::int64_t w, h;
    std::vector<std::pair<int, int>> visible;  // (column, row)
    bool found;
    // Not compared when found is false.
    SubjectBounds box;
  };
  const std::vector<Case> cases = {
      {"single pixel", 7, 5, {{3, 2}}, true, {3, 3, 2, 2}},
      {"two places span everything between", 9, 6, {{1, 4}, {7, 1}}, true, {1, 7, 1, 4}},
      {"top-left and bottom-right corners", 4, 3, {{0, 0}, {3, 2}}, true, {0, 3, 0, 2}},
      {"bottom row only", 5, 4, {{2, 3}, {4, 3}}, true, {2, 4, 3, 3}},
      {"nothing visible", 6, 6, {}, false, {}},
      {"zero width", 0, 5, {}, false, {}},
      {"zero height", 5, 0, {}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::PixelBufferRef b = bitmap(c.w, c.h, c.visible);
    const std::optional<SubjectBounds> got = subjectBounds(*b);
    // Must be an ASSERT: a mismatch ends the test before an empty result could be dereferenced
    // below.
    ASSERT_EQ(got.has_value(), c.found);
    if (!got) continue;
    EXPECT_EQ(got->minX, c.box.minX);
    EXPECT_EQ(got->maxX, c.box.maxX);
    EXPECT_EQ(got->minY, c.box.minY);
    EXPECT_EQ(got->maxY, c.box.maxY);
  }
}

TEST(SubjectBounds, EveryVisiblePixelCounts) {
  std::vector<std::pair<int, int>> all;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) all.emplace_back(c, r);
  const platform::PixelBufferRef b = bitmap(4, 3, all, 255);
  const std::optional<SubjectBounds> got = subjectBounds(*b);
  ASSERT_TRUE(got);
  // With all 4 × 3 pixels visible the box is columns 0 to 3 and rows 0 to 2, so the crop must
  // equal the frame; a size without the + 1 would give 3 × 2.
  const Placement cropped = placement(*got, true, 4, 3);
  const Placement full = placement(*got, false, 4, 3);
  EXPECT_EQ(cropped.x, full.x);
  EXPECT_EQ(cropped.y, full.y);
  EXPECT_EQ(cropped.w, full.w);
  EXPECT_EQ(cropped.h, full.h);
}

// A cropped size is max - min + 1: columns 1 to 7 and rows 1 to 4 give 7 × 4 at (1, 1). Without
// the crop the bounds play no part.
TEST(Placement, TheSubjectsBoxWhenCroppedElseTheWholeFrame) {
  struct Case {
    const char* name;
    SubjectBounds bounds;
    bool crop;
    std::int64_t w, h;
    Placement want;
  };
  const std::vector<Case> cases = {
      {"single pixel", {3, 3, 2, 2}, true, 7, 5, {3, 2, 1, 1}},
      {"box", {1, 7, 1, 4}, true, 9, 6, {1, 1, 7, 4}},
      {"touching the bottom edge", {2, 4, 1, 3}, true, 5, 4, {2, 1, 3, 3}},
      {"touching the top edge", {0, 1, 0, 0}, true, 5, 4, {0, 0, 2, 1}},
      {"without crop the frame", {2, 3, 2, 3}, false, 640, 480, {0, 0, 640, 480}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Placement p = placement(c.bounds, c.crop, c.w, c.h);
    EXPECT_EQ(p.x, c.want.x);
    EXPECT_EQ(p.y, c.want.y);
    EXPECT_EQ(p.w, c.want.w);
    EXPECT_EQ(p.h, c.want.h);
  }
}

TEST(ReportLine, Format) {
  EXPECT_EQ(reportLine(640, 480, 0, 0), "{\"w\":640,\"h\":480,\"x\":0,\"y\":0}\n");
  // 3000000000 is past the signed 32-bit maximum of 2147483647, so narrowing to int on the way to
  // the text would show.
  EXPECT_EQ(reportLine(1, 10, 205, 3000000000), "{\"w\":1,\"h\":10,\"x\":205,\"y\":3000000000}\n");
}

}  // namespace
