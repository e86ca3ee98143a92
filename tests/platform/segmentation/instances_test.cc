// The subjects of a matte: their labels, the components, the nearest region and the weights of
// a selection.

#include "platform/segmentation/instances.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "fixtures.h"

namespace {

using fixtures::Box;
using fixtures::matteOf;

// A pixel to look up after labelling and the label it must carry; 0 means it belongs to no
// subject, either because it is background or because its region was dropped.
struct Probe {
  int x, y;
  int label;
};

// One matte and the labelling it must give. The boxes are drawn by matteOf, each with a position,
// a size and a matte value, and the test compares count and areas exactly, so a new case needs its
// pixel totals worked out by hand.
struct InstancesCase {
  const char* name;
  int width, height;
  std::vector<Box> boxes;
  int count;
  // Entry 0 is the area of label 1, so the list also fixes the order of the labels.
  std::vector<std::size_t> areas;  // by label
  std::vector<Probe> probes;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in a
// failure instead of the struct's raw bytes.
void PrintTo(const InstancesCase& c, std::ostream* os) { *os << c.name; }

// The size cases sit just either side of two limits. A twentieth of a percent of a 200 x 200 frame
// is 20 pixels, so 3 x 3 = 9 goes and 5 x 5 = 25 stays. In the 400 x 400 frame that limit is 80
// and a 9 x 9 region passes it with 81, but a hundredth of the largest region, 10000 pixels, is
// 100, so it still goes.
std::vector<InstancesCase> instancesCases() {
  // Bridges at 0.3 decide where a small fragment goes but are not labelled themselves: 1609 is the
  // 1600 of the large square plus the 9 of the fragment, and the probe on the bridge reads 0. A
  // faint subject standing alone is different: it takes its whole 30 x 20 = 600 pixels at 0.3, not
  // just the 100 at its 0.4 peak.
  return {
      {"the threshold 0.5 belongs to the subject",
       100,
       100,
       {{10, 10, 10, 10, 0.5f}, {60, 60, 10, 10, 0.34f}},
       1,
       {100},
       {{15, 15, 1}, {65, 65, 0}}},
      {"so does the faint subject's peak 0.35",
       100,
       100,
       {{10, 10, 10, 10, 0.5f}, {60, 60, 10, 10, 0.35f}},
       2,
       {100, 100},
       {{15, 15, 1}, {65, 65, 2}}},
      {"regions touching at a corner are one",
       100,
       100,
       {{10, 10, 10, 10, 0.9f}, {20, 20, 10, 10, 0.9f}},
       1,
       {200},
       {{15, 15, 1}, {25, 25, 1}}},
      {"a one-pixel gap separates",
       100,
       100,
       {{10, 10, 10, 10, 0.9f}, {21, 10, 10, 10, 0.9f}},
       2,
       {100, 100},
       {{15, 15, 1}, {25, 15, 2}, {20, 15, 0}}},
      {"labels follow decreasing area",
       100,
       100,
       {{5, 5, 10, 10, 0.9f}, {40, 40, 20, 20, 0.9f}, {5, 70, 15, 15, 0.9f}},
       3,
       {400, 225, 100},
       {{10, 10, 3}, {50, 50, 1}, {10, 75, 2}}},
      {"an isolated speck is dropped",
       200,
       200,
       {{10, 10, 40, 40, 0.9f}, {150, 150, 3, 3, 0.9f}},
       1,
       {1600},
       {{151, 151, 0}}},
      {"a speck of a twentieth of a percent of the frame stays",
       200,
       200,
       {{10, 10, 40, 40, 0.9f}, {150, 150, 5, 5, 0.9f}},
       2,
       {1600, 25},
       {{151, 151, 2}}},
      {"a region under a hundredth of the largest is dropped",
       400,
       400,
       {{10, 10, 100, 100, 0.9f}, {300, 300, 9, 9, 0.9f}},
       1,
       {10000},
       {{304, 304, 0}}},
      {"a fragment joins the subject it touches at 0.25",
       200,
       200,
       {{10, 10, 40, 40, 0.9f}, {50, 20, 20, 2, 0.3f}, {70, 20, 3, 3, 0.9f}},
       1,
       {1609},
       {{71, 21, 1}, {60, 20, 0}}},
      {"a fragment joined only below 0.25 is dropped",
       200,
       200,
       {{10, 10, 40, 40, 0.9f}, {50, 20, 20, 2, 0.2f}, {70, 20, 3, 3, 0.9f}},
       1,
       {1600},
       {{71, 21, 0}}},
      {"a fragment joins the largest of the subjects it touches",
       200,
       200,
       {{10, 10, 40, 40, 0.9f},
        {10, 100, 30, 30, 0.9f},
        {40, 50, 2, 50, 0.3f},
        {60, 60, 3, 3, 0.9f},
        {42, 61, 18, 1, 0.3f}},
       2,
       {1609, 900},
       {{61, 61, 1}, {20, 110, 2}}},
      {"no subject at all", 50, 50, {{10, 10, 10, 10, 0.2f}}, 0, {}, {{15, 15, 0}}},
      {"a subject seen faintly beside a sure one is one of its own",
       200,
       200,
       {{10, 10, 40, 40, 0.9f}, {120, 120, 30, 20, 0.3f}, {125, 125, 10, 10, 0.4f}},
       2,
       {1600, 600},
       {{15, 15, 1}, {121, 121, 2}, {130, 130, 2}}},
      {"a haze that never reaches the faint subject's peak is none",
       200,
       200,
       {{10, 10, 40, 40, 0.9f}, {100, 100, 80, 80, 0.33f}},
       1,
       {1600},
       {{140, 140, 0}}},
      {"a faint speck is none",
       200,
       200,
       {{10, 10, 40, 40, 0.9f}, {150, 150, 4, 4, 0.45f}},
       1,
       {1600},
       {{151, 151, 0}}},
      {"a faint part joined to a sure region is that region's fringe",
       200,
       200,
       {{10, 10, 40, 40, 0.9f}, {50, 10, 40, 40, 0.4f}},
       1,
       {1600},
       {{70, 30, 0}}},
  };
}

class InstancesTest : public ::testing::TestWithParam<InstancesCase> {};

TEST_P(InstancesTest, LabelsTheSubjects) {
  const InstancesCase& c = GetParam();
  const std::vector<float> matte = matteOf(c.width, c.height, c.boxes);
  const platform::InstanceLabels found = platform::findInstances(matte.data(), c.width, c.height);
  EXPECT_EQ(found.count, c.count);
  EXPECT_EQ(found.areas, c.areas);
  // Count and areas alone would pass if two regions of equal size swapped labels; the probes tie
  // the labels to places.
  for (const Probe& p : c.probes) {
    EXPECT_EQ(found.labels[static_cast<std::size_t>(p.y * c.width + p.x)], p.label)
        << "at " << p.x << ", " << p.y;
  }
  // Every label counted in the areas is where the areas say.
  std::vector<std::size_t> counted(static_cast<std::size_t>(found.count), 0);
  for (const std::uint8_t label : found.labels) {
    // Label n is counted in slot n - 1 and 0 is skipped. A label above count makes at() throw,
    // which fails the test instead of writing past the vector.
    if (label != 0) ++counted.at(label - 1u);
  }
  EXPECT_EQ(counted, found.areas);
}

// GoogleTest accepts only letters, digits and underscores in a parameter's name and wants the
// names unique, so the sentences that name the cases go through testName.
INSTANTIATE_TEST_SUITE_P(Mattes, InstancesTest, ::testing::ValuesIn(instancesCases()),
                         [](const auto& test) { return fixtures::testName(test.param.name); });

TEST(Instances, AtMost255AreLabelled) {
  // 300 squares of 9 pixels, equal in area: the first 255 in reading order are kept.
  std::vector<Box> boxes;
  // Twenty squares to a row, 5 pixels apart and 3 wide, leave gaps of 2 pixels, so none touch even
  // at a corner. The 15 rows fill the height of 75 exactly.
  for (int i = 0; i < 300; ++i) boxes.push_back({(i % 20) * 5, (i / 20) * 5, 3, 3, 0.9f});
  const std::vector<float> matte = matteOf(100, 75, boxes);
  const platform::InstanceLabels found = platform::findInstances(matte.data(), 100, 75);
  ASSERT_EQ(found.count, platform::kMaxInstances);
  EXPECT_EQ(found.labels[0], 1);
  // Square 254 is in row 254 / 20 = 12, column 254 % 20 = 14. Counting from 0 it is the 255th
  // square, so it gets the last label that fits in a byte.
  EXPECT_EQ(found.labels[static_cast<std::size_t>(12 * 5 * 100 + 14 * 5)], 255);  // square 254
  EXPECT_EQ(found.labels[static_cast<std::size_t>(12 * 5 * 100 + 15 * 5)], 0);    // square 255
  EXPECT_EQ(found.labels[static_cast<std::size_t>(14 * 5 * 100 + 19 * 5)], 0);    // the last one
}

// ---- The region that owns each pixel ----

// The components of the pixels at a level, against a plain flood fill from each pixel in raster
// order: the same pixels in the same components, numbered alike, with the same areas. Random
// masks of several densities (many small components, diagonal contacts, a run along a whole
// row, one component winding back up) and the edges of the frame.
TEST(Components, AgreeWithAFloodFillInRasterOrder) {
  // The plain reference: it gives each pixel its component's number, or -1 below the level.
  // Numbers start at 0 and follow the raster order of each component's first pixel, because a new
  // one is opened only when the scan meets an unvisited pixel.
  const auto floodFill = [](const std::vector<float>& v, float level, int w, int h,
                            std::vector<std::size_t>* areas) {
    std::vector<std::int32_t> id(v.size(), -1);
    areas->clear();
    for (std::size_t start = 0; start < v.size(); ++start) {
      if (id[start] != -1 || !(v[start] >= level)) continue;
      const auto c = static_cast<std::int32_t>(areas->size());
      areas->push_back(0);
      std::vector<std::size_t> stack{start};
      // A pixel is marked when it is pushed, not when it is popped; otherwise several neighbours
      // could push it and its area would be counted more than once.
      id[start] = c;
      while (!stack.empty()) {
        const std::size_t p = stack.back();
        stack.pop_back();
        ++areas->back();
        const int x = static_cast<int>(p % static_cast<std::size_t>(w));
        const int y = static_cast<int>(p / static_cast<std::size_t>(w));
        // All eight neighbours are visited, so diagonal contact joins, and the clamping keeps the
        // window inside the frame. The pixel itself is in the window too, but it is already marked
        // and is skipped.
        for (int ny = std::max(y - 1, 0); ny <= std::min(y + 1, h - 1); ++ny) {
          for (int nx = std::max(x - 1, 0); nx <= std::min(x + 1, w - 1); ++nx) {
            const auto q = static_cast<std::size_t>(ny * w + nx);
            if (id[q] != -1 || !(v[q] >= level)) continue;
            id[q] = c;
            stack.push_back(q);
          }
        }
      }
    }
    return id;
  };
  struct Case {
    int width, height;
    // The chance that a pixel lies above the level: 1.0 fills the frame, and 0.0 leaves no
    // component, so the areas must come back empty.
    double density;
  };
  // A fixed start makes the masks the same on each run. The seed carries on from case to case, so
  // adding or reordering cases changes the masks after them.
  std::uint32_t seed = 11;
  for (const Case& c : std::vector<Case>{{1, 1, 1.0},
                                         {1, 9, 0.5},
                                         {9, 1, 0.5},
                                         {37, 23, 0.3},
                                         {64, 48, 0.5},
                                         {64, 48, 0.6},
                                         {200, 150, 0.45},
                                         {200, 150, 0.8},
                                         {31, 5, 0.0}}) {
    std::vector<float> values(static_cast<std::size_t>(c.width * c.height));
    for (float& v : values) {
      seed = seed * 1103515245u + 12345u;
      // The top 24 bits over 2^24 give a value from 0 up to but not including 1, so density 1.0
      // always picks 0.75 and 0.0 never does.
      v = static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) < c.density ? 0.75f : 0.25f;
    }
    // A spiral-like snake that goes down and comes back up joins components late.
    if (c.width >= 64) {
      // Row 1 is filled first, then a column down from each of its ends to the last row but one.
      // In the 64 x 48 frame these are columns 2 and 61, rows 1 to 46, all one component.
      for (int x = 2; x < c.width - 2; ++x) values[static_cast<std::size_t>(c.width + x)] = 1.0f;
      for (int y = 1; y < c.height - 1; ++y) {
        values[static_cast<std::size_t>(y * c.width + 2)] = 1.0f;
        values[static_cast<std::size_t>(y * c.width + c.width - 3)] = 1.0f;
      }
    }
    std::vector<std::size_t> areas, expectedAreas;
    const std::vector<std::int32_t> got =
        platform::componentsAtLeast(values.data(), 0.5f, c.width, c.height, &areas);
    const std::vector<std::int32_t> expected =
        floodFill(values, 0.5f, c.width, c.height, &expectedAreas);
    // The numbers are compared as they are, so a right grouping numbered in another order fails
    // too.
    EXPECT_EQ(got, expected) << c.width << "x" << c.height << " density " << c.density;
    EXPECT_EQ(areas, expectedAreas) << c.width << "x" << c.height << " density " << c.density;
  }
}

TEST(NearestRegion, EachPixelGoesToTheNearestRegionAndDroppedRegionsKeepTheirs) {
  // Labels 1 (left) and 2 (right), a dropped region (matte 0.9, no label) at the bottom.
  const int width = 60, height = 40;
  const std::vector<float> matte =
      matteOf(width, height, {{0, 0, 10, 10, 0.9f}, {50, 0, 10, 10, 0.9f}, {28, 36, 4, 4, 0.9f}});
  // Rows padded beyond the width with a value that must not be read as a label.
  const std::size_t stride = 64;
  // The 4 bytes after the 60 pixels of each row keep the 7. The labels are indexed by stride,
  // whereas the map that comes back is indexed by width.
  std::vector<std::uint8_t> labels(stride * height, 7);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t label = 0;
      if (y < 10 && x < 10) label = 1;
      if (y < 10 && x >= 50) label = 2;
      labels[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x)] = label;
    }
  }
  const std::vector<std::uint8_t> nearest =
      platform::nearestRegionMap(labels.data(), stride, matte.data(), width, height);
  const auto at = [&](int x, int y) { return nearest[static_cast<std::size_t>(y * width + x)]; };
  EXPECT_EQ(at(5, 5), 1);
  // Column 20 is 11 pixels from the left region's edge at column 9 and 30 from the right one's at
  // column 50; column 40 is nearer the right one, 10 against 31.
  EXPECT_EQ(at(20, 5), 1);
  EXPECT_EQ(at(40, 5), 2);
  EXPECT_EQ(at(59, 20), 2);
  // A region with matte but label 0 still owns the pixels nearest to it, so they go to 0 and not
  // to a labelled subject farther away.
  EXPECT_EQ(at(30, 34), 0);  // beside the dropped region
  EXPECT_EQ(at(30, 38), 0);
  // Label 1 is 21 rows up, while the dropped region is 28 columns and 6 rows away, about 28.6
  // pixels, so label 1 wins.
  EXPECT_EQ(at(0, 30), 1);
}

TEST(NearestRegion, NoRegionLeavesEverythingToNone) {
  const std::vector<float> matte(100, 0.2f);
  const std::vector<std::uint8_t> labels(100, 0);
  for (const std::uint8_t owner :
       platform::nearestRegionMap(labels.data(), 10, matte.data(), 10, 10)) {
    ASSERT_EQ(owner, 0);
  }
}

TEST(SelectionWeights, KeepTheSelectedMatteAboveTheNoiseFloor) {
  // The owner of each of six pixels; the matte below gives their values in the same order.
  const std::vector<std::uint8_t> nearest = {1, 1, 1, 1, 2, 0};
  const std::vector<float> matte = {1.0f, 0.5f, platform::kMatteNoiseFloor / 2, 0.0f, 1.0f, 1.0f};
  // Indexed by label, with room for each value a byte can hold. Entry 0 stays false, so pixels
  // owned by no subject get no weight.
  bool selected[256] = {};
  selected[1] = true;
  const std::vector<float> w = platform::selectionWeights(nearest, matte.data(), selected);
  const float floor = platform::kMatteNoiseFloor;
  EXPECT_FLOAT_EQ(w[0], 1.0f);
  // What lies above the floor is stretched back to the full range: the floor maps to 0 and 1 stays
  // 1, so weights start from 0 without a jump at the floor.
  EXPECT_FLOAT_EQ(w[1], (0.5f - floor) / (1 - floor));
  EXPECT_FLOAT_EQ(w[2], 0.0f);
  EXPECT_FLOAT_EQ(w[3], 0.0f);
  EXPECT_FLOAT_EQ(w[4], 0.0f);  // not selected
  EXPECT_FLOAT_EQ(w[5], 0.0f);  // a dropped region
}

// The shortcut taken when every region is selected gives what the full search gives.
TEST(InstanceWeights, AgreeWithTheSearchForEverySelection) {
  const int width = 80, height = 60;
  struct Case {
    const char* name;
    std::vector<Box> boxes;
  };
  // The speck is a single pixel, under a twentieth of a percent of the 4800 in the frame (2.4), so
  // it gets no label. Even with both subjects selected, the pixels it owns must weigh 0.
  const std::vector<Case> mattes = {
      {"one subject with a fringe and noise",
       {{0, 0, 80, 60, 0.004f}, {10, 10, 20, 20, 1.0f}, {30, 10, 5, 20, 0.3f}}},
      {"two subjects and a dropped speck",
       {{0, 0, 80, 60, 0.02f}, {5, 5, 20, 20, 0.95f}, {50, 5, 20, 20, 0.8f}, {40, 50, 1, 1, 0.9f}}},
  };
  for (const Case& c : mattes) {
    const std::vector<float> matte = matteOf(width, height, c.boxes);
    const platform::InstanceLabels found = platform::findInstances(matte.data(), width, height);
    // The map does not depend on the selection, so one serves all the selections of a matte.
    const std::vector<std::uint8_t> nearest = platform::nearestRegionMap(
        found.labels.data(), static_cast<std::size_t>(width), matte.data(), width, height);
    // Bit label - 1 of mask selects that label. With two subjects, 0 selects none, 1 the first, 2
    // the second and 3 both; the last mask is the one where all regions are selected.
    for (int mask = 0; mask < (1 << found.count); ++mask) {
      bool selected[256] = {};
      for (int label = 1; label <= found.count; ++label)
        selected[label] = (mask >> (label - 1)) & 1;
      // The vectors must be equal to the last bit, so both ways have to work out a weight with the
      // same arithmetic.
      EXPECT_EQ(platform::instanceWeights(found.labels.data(), static_cast<std::size_t>(width),
                                          matte.data(), width, height, selected),
                platform::selectionWeights(nearest, matte.data(), selected))
          << c.name << ", selection " << mask;
    }
  }
}

}  // namespace
