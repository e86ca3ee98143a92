// The subjects of a matte: their labels, the components, the nearest region and the weights of
// a selection, the working size, and the second look.

#include "platform/segmentation/instances.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/segmentation/second_look.h"

#include "fixtures.h"

namespace {

struct Box {
  int x, y, w, h;
  float value;
};

std::vector<float> matteOf(int width, int height, const std::vector<Box>& boxes) {
  std::vector<float> matte(static_cast<std::size_t>(width * height), 0.0f);
  for (const Box& b : boxes) {
    for (int y = b.y; y < b.y + b.h; ++y) {
      for (int x = b.x; x < b.x + b.w; ++x)
        matte[static_cast<std::size_t>(y * width + x)] = b.value;
    }
  }
  return matte;
}

struct Probe {
  int x, y;
  int label;
};

struct InstancesCase {
  const char* name;
  int width, height;
  std::vector<Box> boxes;
  int count;
  std::vector<std::size_t> areas;  // by label
  std::vector<Probe> probes;
};

void PrintTo(const InstancesCase& c, std::ostream* os) { *os << c.name; }

std::vector<InstancesCase> instancesCases() {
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
  for (const Probe& p : c.probes) {
    EXPECT_EQ(found.labels[static_cast<std::size_t>(p.y * c.width + p.x)], p.label)
        << "at " << p.x << ", " << p.y;
  }
  // Every label counted in the areas is where the areas say.
  std::vector<std::size_t> counted(static_cast<std::size_t>(found.count), 0);
  for (const std::uint8_t label : found.labels) {
    if (label != 0) ++counted.at(label - 1u);
  }
  EXPECT_EQ(counted, found.areas);
}

INSTANTIATE_TEST_SUITE_P(Mattes, InstancesTest, ::testing::ValuesIn(instancesCases()),
                         [](const auto& test) { return fixtures::testName(test.param.name); });

TEST(Instances, AtMost255AreLabelled) {
  // 300 squares of 9 pixels, equal in area: the first 255 in reading order are kept.
  std::vector<Box> boxes;
  for (int i = 0; i < 300; ++i) boxes.push_back({(i % 20) * 5, (i / 20) * 5, 3, 3, 0.9f});
  const std::vector<float> matte = matteOf(100, 75, boxes);
  const platform::InstanceLabels found = platform::findInstances(matte.data(), 100, 75);
  ASSERT_EQ(found.count, platform::kMaxInstances);
  EXPECT_EQ(found.labels[0], 1);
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
  const auto floodFill = [](const std::vector<float>& v, float level, int w, int h,
                            std::vector<std::size_t>* areas) {
    std::vector<std::int32_t> id(v.size(), -1);
    areas->clear();
    for (std::size_t start = 0; start < v.size(); ++start) {
      if (id[start] != -1 || !(v[start] >= level)) continue;
      const auto c = static_cast<std::int32_t>(areas->size());
      areas->push_back(0);
      std::vector<std::size_t> stack{start};
      id[start] = c;
      while (!stack.empty()) {
        const std::size_t p = stack.back();
        stack.pop_back();
        ++areas->back();
        const int x = static_cast<int>(p % static_cast<std::size_t>(w));
        const int y = static_cast<int>(p / static_cast<std::size_t>(w));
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
    double density;
  };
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
      v = static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) < c.density ? 0.75f : 0.25f;
    }
    // A spiral-like snake that goes down and comes back up joins components late.
    if (c.width >= 64) {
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
  EXPECT_EQ(at(20, 5), 1);
  EXPECT_EQ(at(40, 5), 2);
  EXPECT_EQ(at(59, 20), 2);
  EXPECT_EQ(at(30, 34), 0);  // beside the dropped region
  EXPECT_EQ(at(30, 38), 0);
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
  const std::vector<std::uint8_t> nearest = {1, 1, 1, 1, 2, 0};
  const std::vector<float> matte = {1.0f, 0.5f, platform::kMatteNoiseFloor / 2, 0.0f, 1.0f, 1.0f};
  bool selected[256] = {};
  selected[1] = true;
  const std::vector<float> w = platform::selectionWeights(nearest, matte.data(), selected);
  const float floor = platform::kMatteNoiseFloor;
  EXPECT_FLOAT_EQ(w[0], 1.0f);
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
  const std::vector<Case> mattes = {
      {"one subject with a fringe and noise",
       {{0, 0, 80, 60, 0.004f}, {10, 10, 20, 20, 1.0f}, {30, 10, 5, 20, 0.3f}}},
      {"two subjects and a dropped speck",
       {{0, 0, 80, 60, 0.02f}, {5, 5, 20, 20, 0.95f}, {50, 5, 20, 20, 0.8f}, {40, 50, 1, 1, 0.9f}}},
  };
  for (const Case& c : mattes) {
    const std::vector<float> matte = matteOf(width, height, c.boxes);
    const platform::InstanceLabels found = platform::findInstances(matte.data(), width, height);
    const std::vector<std::uint8_t> nearest = platform::nearestRegionMap(
        found.labels.data(), static_cast<std::size_t>(width), matte.data(), width, height);
    for (int mask = 0; mask < (1 << found.count); ++mask) {
      bool selected[256] = {};
      for (int label = 1; label <= found.count; ++label)
        selected[label] = (mask >> (label - 1)) & 1;
      EXPECT_EQ(platform::instanceWeights(found.labels.data(), static_cast<std::size_t>(width),
                                          matte.data(), width, height, selected),
                platform::selectionWeights(nearest, matte.data(), selected))
          << c.name << ", selection " << mask;
    }
  }
}

// ---- The working size ----

TEST(WorkingSize, IsThePictureAtItsOwnProportions) {
  struct Case {
    std::size_t w, h;
    int width, height;
  };
  for (const Case& c : std::vector<Case>{{451, 300, 1024, 672},
                                         {3000, 4000, 768, 1024},
                                         {1, 1, 1024, 1024},
                                         {6000, 20, 1024, 32}}) {
    const platform::WorkingSize size = platform::workingSizeFor(c.w, c.h);
    EXPECT_EQ(size.width, c.width) << c.w << " x " << c.h;
    EXPECT_EQ(size.height, c.height) << c.w << " x " << c.h;
  }
}

TEST(WorkingSize, AspectPreservingSidesAreMultiplesOf32) {
  struct Case {
    std::size_t w, h;
    int longSide;
    int width, height;
  };
  for (const Case& c : std::vector<Case>{{4000, 3000, 1024, 1024, 768},
                                         {3000, 4000, 1024, 768, 1024},
                                         {451, 300, 1024, 1024, 672},
                                         {10, 10000, 1024, 32, 1024},
                                         {1000, 1000, 640, 640, 640}}) {
    const platform::WorkingSize size = platform::aspectPreservingSize(c.w, c.h, c.longSide);
    EXPECT_EQ(size.width, c.width) << c.w << " x " << c.h;
    EXPECT_EQ(size.height, c.height) << c.w << " x " << c.h;
  }
}

// ---- The second look ----

TEST(SecondLook, OnlyAnUnsureMatteGetsOne) {
  struct Case {
    const char* what;
    std::vector<Box> boxes;
    bool needed;
  };
  const std::vector<Case> cases = {
      {"nothing at all", {}, false},
      {"a sure subject with a thin soft edge",
       {{10, 10, 44, 44, 0.6f}, {11, 11, 42, 42, 1.0f}},
       false},
      {"a subject half of whose area is at 0.3",
       {{10, 10, 40, 40, 1.0f}, {10, 50, 40, 10, 0.3f}},
       true},
      {"only a haze, nothing above one half", {{0, 0, 20, 20, 0.3f}}, true},
  };
  for (const Case& c : cases) {
    const std::vector<float> matte = matteOf(64, 64, c.boxes);
    EXPECT_EQ(platform::needsSecondLook(matte.data(), matte.size()), c.needed) << c.what;
  }
}

TEST(SecondLook, OnlyForAPictureWhoseProportionsDifferFromTheSquare) {
  struct Case {
    std::size_t w, h;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{{451, 300, true},
                                         {385, 426, true},
                                         {10, 10000, true},
                                         {370, 356, false},
                                         {1000, 1000, false},
                                         {0, 500, false}}) {
    EXPECT_EQ(platform::proportionsAllowSecondLook(c.w, c.h), c.allowed) << c.w << " x " << c.h;
  }
}

// What either look is sure of stays at the higher of the two, in whichever order they come;
// what neither is sure of takes the lower (a haze that only one shows goes); in between the
// higher's share grows from kLookSureLow to kLookSureHigh.
TEST(SecondLook, KeepsWhatEitherLookIsSureOfAndDropsAHazeOnlyOneShows) {
  struct Case {
    float a, b, expected;
  };
  const float share =
      (0.35f - platform::kLookSureLow) / (platform::kLookSureHigh - platform::kLookSureLow);
  for (const Case& c : std::vector<Case>{{0.9f, 0.7f, 0.9f},
                                         {1.0f, 0.0f, 1.0f},
                                         {platform::kLookSureHigh, 0.0f, platform::kLookSureHigh},
                                         {0.15f, 0.0f, 0.0f},
                                         {platform::kLookSureLow, 0.05f, 0.05f},
                                         {0.1f, 0.15f, 0.1f},
                                         {0.3f, 0.3f, 0.3f},
                                         {0.35f, 0.05f, 0.05f + share * 0.3f}}) {
    for (const bool swapped : {false, true}) {
      std::vector<float> matte(4 * 4, swapped ? c.b : c.a);
      const std::vector<float> other(4 * 4, swapped ? c.a : c.b);
      platform::combineWithSecondLook(matte.data(), 4, 4, other.data(), 4, 4);
      for (const float v : matte) EXPECT_NEAR(v, c.expected, 1e-6f) << c.a << " & " << c.b;
    }
  }
}

// Which looks the network takes, in which order, and what comes out, with a stand-in network
// that answers each input with a matte of its own: the square first; the picture at its own
// proportions only when the square is unsure or there is no square.
TEST(SecondLook, TheSquareFirstThePicturesOwnProportionsWhenItIsUnsure) {
  constexpr int kWidth = 48, kHeight = 32, kSide = 48;
  const std::vector<float> ownPlanes(3 * kWidth * kHeight, 0.0f);
  const std::vector<float> squarePlanes(3 * kSide * kSide, 0.0f);
  struct Case {
    const char* what;
    bool square;
    float squareSubject, squareElsewhere;  // the square's matte: a 16-pixel-wide band and the rest
    std::vector<char> looks;               // the inputs the network is given, in order
    float subject, elsewhere;              // the result in the band and outside it
  };
  const std::vector<Case> cases = {
      {"no square: only the picture's own look", false, 0, 0, {'o'}, 0.8f, 0.0f},
      {"a sure square is the matte", true, 1.0f, 0.0f, {'s'}, 1.0f, 0.0f},
      {"an unsure square gets a second look",
       true,
       0.3f,
       0.0f,
       {'s', 'o'},
       0.3f + (0.8f - 0.3f) * 1.0f,
       0.0f},
  };
  for (const Case& c : cases) {
    std::vector<char> looks;
    const platform::RunNetwork run = [&](const float* planes, int width, int height, float* matte,
                                         std::string*) {
      const bool isSquare = planes == squarePlanes.data();
      looks.push_back(isSquare ? 's' : 'o');
      EXPECT_EQ(width, isSquare ? kSide : kWidth);
      EXPECT_EQ(height, isSquare ? kSide : kHeight);
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          const bool band = x >= width / 3 && x < 2 * width / 3;
          matte[y * width + x] =
              isSquare ? (band ? c.squareSubject : c.squareElsewhere) : (band ? 0.8f : 0.0f);
        }
      }
      return true;
    };
    platform::PictureLooks picture;
    picture.width = kWidth;
    picture.height = kHeight;
    picture.planes = ownPlanes.data();
    if (c.square) {
      picture.squareSide = kSide;
      picture.squarePlanes = squarePlanes.data();
    }
    std::vector<float> matte(kWidth * kHeight, -1.0f);
    std::string reason;
    ASSERT_TRUE(platform::lookAtPicture(run, picture, matte.data(), &reason)) << c.what;
    EXPECT_EQ(looks, c.looks) << c.what;
    EXPECT_NEAR(matte[kHeight / 2 * kWidth + kWidth / 2], c.subject, 1e-5f) << c.what;
    EXPECT_NEAR(matte[kHeight / 2 * kWidth + 2], c.elsewhere, 1e-5f) << c.what;
  }

  // A failing network fails the looks with its reason.
  const platform::RunNetwork failing = [](const float*, int, int, float*, std::string* reason) {
    *reason = "the segmentation failed: no";
    return false;
  };
  platform::PictureLooks picture{kWidth, kHeight, ownPlanes.data(), kSide, squarePlanes.data()};
  std::vector<float> matte(kWidth * kHeight);
  std::string reason;
  EXPECT_FALSE(platform::lookAtPicture(failing, picture, matte.data(), &reason));
  EXPECT_EQ(reason, "the segmentation failed: no");
}

// Both looks see the same ramp across the picture, each on its own grid: read at the same points
// of the picture they agree everywhere, so the combined matte is the first's ramp unchanged. Half
// a pixel off in the second grid's mapping would move it by 0.5 × 1000 / 48 / 500 = 0.02.
TEST(SecondLook, ReadsTheOtherLookAtTheSamePointOfThePicture) {
  constexpr int kPictureWidth = 1000, kPictureHeight = 600;
  const auto ramp = [](double x, double y) {
    return static_cast<float>(std::clamp((x - 250.0) / 500.0 + (y - 300.0) / 4000.0, 0.0, 1.0));
  };
  const auto sampled = [&](int w, int h) {
    std::vector<float> m(static_cast<std::size_t>(w * h));
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        m[static_cast<std::size_t>(y * w + x)] =
            ramp((x + 0.5) * kPictureWidth / w, (y + 0.5) * kPictureHeight / h);
      }
    }
    return m;
  };
  const int w = 96, h = 96, ow = 48, oh = 32;
  std::vector<float> matte = sampled(w, h);
  const std::vector<float> expected = matte;
  const std::vector<float> other = sampled(ow, oh);
  platform::combineWithSecondLook(matte.data(), w, h, other.data(), ow, oh);
  // Away from the frame's edge, where the second grid's outer half pixel is held.
  for (int y = 4; y < h - 4; ++y) {
    for (int x = 4; x < w - 4; ++x) {
      const std::size_t p = static_cast<std::size_t>(y * w + x);
      // The ramp's bends at 0 and 1 are not linear between the second grid's centres.
      if (expected[p] < 0.05f || expected[p] > 0.95f) continue;
      ASSERT_NEAR(matte[p], expected[p], 1e-4f) << x << "," << y;
    }
  }
}

}  // namespace
