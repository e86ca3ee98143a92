// The subject's colours in the fringe: the colours known at some pixels spread to all, each
// pixel taking the nearest known ones.

#include "platform/imaging/foreground_estimation.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace {

TEST(SpreadColours, EachPixelTakesTheKnownColoursNearest) {
  // 40 × 20: red known over the left quarter, blue over the right quarter, nothing between.
  constexpr int kWidth = 40, kHeight = 20;
  std::vector<float> sums(3 * kWidth * kHeight, 0.0f), weights(kWidth * kHeight, 0.0f);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const auto p = static_cast<std::size_t>(y * kWidth + x);
      if (x < 10) sums[3 * p] = weights[p] = 1.0f;
      if (x >= 30) sums[3 * p + 2] = weights[p] = 1.0f;
    }
  }
  const std::vector<float> spread = platform::spreadColours(sums, weights, {kWidth, kHeight});
  ASSERT_EQ(spread.size(), sums.size());
  const auto at = [&](int x, int y, int c) {
    return spread[3 * static_cast<std::size_t>(y * kWidth + x) + static_cast<std::size_t>(c)];
  };
  // A known pixel keeps its colour; one between takes mostly the nearer side's; every one is
  // a mix of the known colours (red + blue = 1, no green).
  EXPECT_GT(at(2, 10, 0), 0.95f);
  EXPECT_GT(at(37, 10, 2), 0.95f);
  EXPECT_GT(at(12, 10, 0), at(12, 10, 2));
  EXPECT_GT(at(27, 10, 2), at(27, 10, 0));
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      EXPECT_NEAR(at(x, y, 0) + at(x, y, 2), 1.0f, 1e-4f) << x << "," << y;
      EXPECT_EQ(at(x, y, 1), 0.0f);
    }
  }
  // Nothing known anywhere: nothing to spread.
  const std::vector<float> none =
      platform::spreadColours(std::vector<float>(sums.size(), 0.0f),
                              std::vector<float>(weights.size(), 0.0f), {kWidth, kHeight});
  for (const float v : none) ASSERT_EQ(v, 0.0f);
}

}  // namespace
