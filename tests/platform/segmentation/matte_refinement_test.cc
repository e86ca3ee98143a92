// The refined matte: an unsure interior joined to a sure core made solid with a soft edge kept,
// strands of hair kept soft, a faint second subject kept, and specks, haze and the background's
// faint noise dropped.

#include "platform/segmentation/matte_refinement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <vector>

#include "fixtures.h"
#include "platform/segmentation/instances.h"

namespace {

using fixtures::unsureDisc;

struct RefineCase {
  const char* name;
  // The matte at (x, y) of a 96 × 96 working grid; the subject region is where it is >= 0.5.
  float (*matte)(int x, int y);
  int x, y;         // the probe
  float low, high;  // the refined matte there
};

void PrintTo(const RefineCase& c, std::ostream* os) { *os << c.name; }

// A confident box (10..39) with a one-pixel strand of hair (0.4) running right from it along
// row 25, and a speck (0.45, 3 × 3) at (70, 70) that only the background's 0.03 joins.
float boxStrandSpeck(int x, int y) {
  if (x >= 10 && x < 40 && y >= 10 && y < 40) return 0.97f;
  if (y == 25 && x >= 40 && x < 80) return 0.4f;
  if (x >= 70 && x < 73 && y >= 70 && y < 73) return 0.45f;
  return 0.03f;
}

std::vector<RefineCase> refineCases() {
  return {
      {"an unsure interior joined to a sure core is solid", unsureDisc, 48, 70, 0.999f, 1.0f},
      {"so is the unsure part near the frame's middle", unsureDisc, 25, 48, 0.999f, 1.0f},
      // The edge's middle (the network's 0.33); its outermost pixel, at 0.11, is within the
      // network's noise and goes with the rest of it.
      {"and it keeps a soft edge", unsureDisc, 76, 48, 0.05f, 0.95f},
      {"the background's faint noise goes", unsureDisc, 90, 90, 0.0f, 0.0f},
      {"a strand of hair stays soft", boxStrandSpeck, 60, 25, 0.2f, 0.7f},
      {"a speck joined only through the background fades", boxStrandSpeck, 71, 71, 0.0f, 0.02f},
      {"the sure box is solid", boxStrandSpeck, 25, 25, 1.0f, 1.0f},
  };
}

class RefineTest : public ::testing::TestWithParam<RefineCase> {};

TEST_P(RefineTest, RefinedMatte) {
  const RefineCase& c = GetParam();
  constexpr int kSide = 96;
  std::vector<float> matte(kSide * kSide);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) matte[static_cast<std::size_t>(y * kSide + x)] = c.matte(x, y);
  }
  const platform::InstanceLabels subjects = platform::findInstances(matte.data(), kSide, kSide);
  ASSERT_EQ(subjects.count, 1);
  const std::vector<float> refined =
      platform::refineMatte(matte.data(), subjects.labels.data(), kSide, kSide, kSide);
  const float v = refined[static_cast<std::size_t>(c.y * kSide + c.x)];
  EXPECT_GE(v, c.low) << "matte " << c.matte(c.x, c.y);
  EXPECT_LE(v, c.high) << "matte " << c.matte(c.x, c.y);
}

INSTANTIATE_TEST_SUITE_P(Mattes, RefineTest, ::testing::ValuesIn(refineCases()),
                         [](const auto& test) { return fixtures::testName(test.param.name); });

// A second subject the network sees only faintly (0.4, joined to the sure one only through the
// background's 0.03) stays, soft at its edge; a speck as bright stays out, and so does a haze.
TEST(Refine, KeepsAFaintSecondSubjectAndDropsSpecksAndHaze) {
  constexpr int kSide = 96;
  std::vector<float> matte(kSide * kSide, 0.03f);
  const auto fill = [&](int x0, int y0, int w, int h, float v) {
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x) matte[static_cast<std::size_t>(y * kSide + x)] = v;
  };
  fill(5, 5, 40, 40, 0.97f);   // the sure subject
  fill(60, 10, 30, 24, 0.4f);  // the faint one
  fill(20, 70, 3, 3, 0.45f);   // a speck
  fill(50, 60, 40, 30, 0.2f);  // a haze
  const platform::InstanceLabels subjects = platform::findInstances(matte.data(), kSide, kSide);
  EXPECT_EQ(subjects.count, 2);
  const std::vector<float> refined =
      platform::refineMatte(matte.data(), subjects.labels.data(), kSide, kSide, kSide);
  const auto at = [&](int x, int y) { return refined[static_cast<std::size_t>(y * kSide + x)]; };
  EXPECT_GE(at(75, 22), 0.4f);  // the faint subject's middle, lifted as far as it is joined
  EXPECT_GT(at(60, 22), 0.2f);  // its edge soft
  EXPECT_LT(at(60, 22), 0.8f);
  EXPECT_LE(at(21, 71), 0.02f);  // the speck
  EXPECT_LE(at(70, 75), 0.02f);  // the haze
}

// A part joined to a sure subject that the network sees at 0.4 with dips to 0.22 at every other
// pixel of every other row (a texture) is solid as a whole rather than mottled; a faint subject of
// its own at 0.4, which the network is nowhere sure of, is lifted only part of the way.
TEST(Refine, ATexturedPartOfASureSubjectIsSolidAFaintSubjectOnlyAsFarAsItIsSeen) {
  constexpr int kSide = 96;
  std::vector<float> matte(kSide * kSide, 0.03f);
  const auto at = [&](int x, int y) -> float& {
    return matte[static_cast<std::size_t>(y * kSide + x)];
  };
  for (int y = 5; y < 45; ++y) {
    for (int x = 5; x < 45; ++x) at(x, y) = 0.97f;                           // the sure subject
    for (int x = 45; x < 85; ++x) at(x, y) = x % 2 || y % 2 ? 0.4f : 0.22f;  // its textured part
  }
  for (int y = 55; y < 90; ++y) {
    for (int x = 5; x < 45; ++x) at(x, y) = 0.4f;  // a faint subject of its own
  }
  const platform::InstanceLabels subjects = platform::findInstances(matte.data(), kSide, kSide);
  ASSERT_EQ(subjects.count, 2);
  const std::vector<float> refined =
      platform::refineMatte(matte.data(), subjects.labels.data(), kSide, kSide, kSide);
  const auto refinedAt = [&](int x, int y) {
    return refined[static_cast<std::size_t>(y * kSide + x)];
  };
  EXPECT_GE(refinedAt(64, 24), 0.999f);  // a dip
  EXPECT_GE(refinedAt(65, 25), 0.999f);  // and the texture about it
  EXPECT_GT(refinedAt(25, 72), 0.5f);    // the faint subject's middle: lifted, not solid
  EXPECT_LT(refinedAt(25, 72), 0.95f);
}

}  // namespace
