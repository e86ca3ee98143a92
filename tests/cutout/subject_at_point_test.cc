// The subject at a point: the label found near the point, and the one instance it narrows to (or
// none).

#include "cutout/subject_at_point.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "platform/observation.h"
#include "platform/pixel_buffer.h"
#include "support/observations.h"

namespace {

using platform::IndexSet;
using platform::InstanceMaskObservation;
using platform::PixelBuffer;

// A label mask with the given labelled pixels. The bytes past the width of every row hold a
// label too, so that a reader that ignores the row stride finds the wrong one.
std::shared_ptr<PixelBuffer> mask(std::size_t w, std::size_t h,
                                  const std::vector<std::tuple<int, int, int>>& labels) {
  auto buffer = std::make_shared<PixelBuffer>(w, h, platform::PixelFormat::OneComponent8);
  EXPECT_GT(buffer->bytesPerRow(), w);
  for (std::size_t y = 0; y < h; ++y) {
    std::memset(buffer->row(y), 0, w);
    std::memset(buffer->row(y) + w, 9, buffer->bytesPerRow() - w);
  }
  for (auto [x, y, label] : labels) {
    buffer->row(static_cast<std::size_t>(y))[x] = static_cast<std::uint8_t>(label);
  }
  return buffer;
}

IndexSet labels(std::initializer_list<std::uint64_t> list) {
  IndexSet s;
  for (std::uint64_t l : list) s.addIndex(l);
  return s;
}

struct Case {
  const char* name;
  std::size_t w, h;
  std::vector<std::tuple<int, int, int>> labelled;  // (column, row, label)
  double px, py;
  int want;            // the chosen label, or 0 for status 3
  int firstByte = -1;  // the byte the search meets first, when it differs from `want`
};

// 20 × 20 masks: the point (0.5, 0.5) falls on pixel (10, 10).
const std::vector<Case> kCases = {
    {"centre labelled", 20, 20, {{10, 10, 2}, {10, 9, 1}}, 0.5, 0.5, 2},
    {"r = 1 straight below", 20, 20, {{10, 11, 1}}, 0.5, 0.5, 1},
    {"r = 2 top row wins over straight below", 20, 20, {{12, 8, 1}, {10, 12, 2}}, 0.5, 0.5, 1},
    {"leftmost wins within a row", 20, 20, {{11, 8, 2}, {9, 8, 1}}, 0.5, 0.5, 1},
    {"r = 3 on the diagonal", 20, 20, {{13, 13, 2}}, 0.5, 0.5, 2},
    {"four columns away is too far", 20, 20, {{14, 10, 1}}, 0.5, 0.5, 0},
    {"four rows away diagonally is too far", 20, 20, {{7, 14, 1}}, 0.5, 0.5, 0},
    {"first byte not an instance ends the search",
     20,
     20,
     {{10, 9, 7}, {10, 11, 1}},
     0.5,
     0.5,
     0,
     7},
    {"point (0, 0) is the top-left pixel", 20, 20, {{0, 0, 1}, {1, 0, 2}}, 0.0, 0.0, 1},
    {"windows clipped at the top-left", 20, 20, {{3, 3, 2}}, 0.0, 0.0, 2},
    {"point (1, 1) is the bottom-right pixel", 20, 20, {{19, 19, 2}, {18, 18, 1}}, 1.0, 1.0, 2},
    {"truncated, not rounded", 10, 10, {{3, 3, 1}, {4, 4, 2}}, 0.399, 0.399, 1},
    {"zero width", 0, 5, {}, 0.5, 0.5, 0},
    {"zero height", 5, 0, {}, 0.5, 0.5, 0},
};

TEST(LabelNearPoint, Search) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto m = mask(c.w, c.h, c.labelled);
    const std::uint8_t got =
        labelNearPoint(m->data(), static_cast<std::int64_t>(c.w), static_cast<std::int64_t>(c.h),
                       static_cast<std::int64_t>(m->bytesPerRow()), c.px, c.py);
    // The search reports the first byte it meets; whether that is an instance is decided later.
    EXPECT_EQ(got, c.firstByte >= 0 ? c.firstByte : c.want);
  }
}

TEST(InstanceAtPoint, NarrowsToOneInstanceOrFindsNone) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto m = mask(c.w, c.h, c.labelled);
    const InstanceMaskObservation observation = support::observationOf({labels({1, 2}), m, {}});
    const std::optional<IndexSet> selection = instanceAtPoint(observation, c.px, c.py);
    EXPECT_EQ(m->lockCount(), 0) << "the mask is unlocked once the search is over";
    if (c.want == 0) {
      EXPECT_FALSE(selection) << "a label byte outside the instances, or none, selects nothing";
      continue;
    }
    ASSERT_TRUE(selection);
    EXPECT_EQ(selection->count(), 1u);
    EXPECT_TRUE(selection->containsIndex(static_cast<std::uint64_t>(c.want)));
  }
}

}  // namespace
