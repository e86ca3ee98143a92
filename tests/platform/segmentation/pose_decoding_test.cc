// The person detector's heads decoded into people, on heads made here: the peaks, their boxes
// (held to the map) and the keypoints weighed by their distance from where the centre regresses
// them.

#include "platform/segmentation/pose_decoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using platform::Detection;
using platform::kBodyPoints;

// Heads of `h` × `w` cells, all 0 but what a case sets.
struct Heads {
  int h, w;
  std::vector<float> v;
  Heads(int height, int width)
      : h(height), w(width), v(static_cast<std::size_t>(platform::kPoseHeads * height * width)) {}
  float& at(int channel, int y, int x) {
    return v[static_cast<std::size_t>((channel * h + y) * w + x)];
  }
  // A centre at (y, x): its score, its box's size and its centre's offset.
  void centre(int y, int x, float score, float height, float width, float dy, float dx) {
    at(platform::kCentre, y, x) = score;
    at(platform::kBoxSize, y, x) = height;
    at(platform::kBoxSize + 1, y, x) = width;
    at(platform::kBoxOffset, y, x) = dy;
    at(platform::kBoxOffset + 1, y, x) = dx;
  }
  // Keypoint k regressed from the centre at (y, x) to cell (ky, kx).
  void regressed(int y, int x, std::size_t k, int ky, int kx) {
    const int c = platform::kKeypointRegression + 2 * static_cast<int>(k);
    at(c, y, x) = static_cast<float>(ky - y);
    at(c + 1, y, x) = static_cast<float>(kx - x);
  }
  // Keypoint k's heat at cell (y, x), and its offset there.
  void heat(std::size_t k, int y, int x, float score, float dy = 0, float dx = 0) {
    at(platform::kKeypointHeatmap + static_cast<int>(k), y, x) = score;
    const int c = platform::kKeypointOffset + 2 * static_cast<int>(k);
    at(c, y, x) = dy;
    at(c + 1, y, x) = dx;
  }
};

TEST(PoseDecoding, PeaksBoxesAndKeypoints) {
  Heads heads(16, 12);  // a 48 × 64 input
  // A at (4, 3); its neighbour (4, 4) is no peak; B and C tie, B first in row order.
  heads.centre(4, 3, 0.9f, 6, 4, 0.5f, -0.5f);
  heads.at(platform::kCentre, 4, 4) = 0.85f;
  heads.centre(11, 8, 0.6f, 10, 10, 0, 0);  // its box reaches past the map: clipped
  heads.centre(14, 1, 0.6f, 2, 2, 0, 0);
  // A's nose is regressed to (2, 1), where it is warm; a hotter spot outside A's box is not it.
  heads.regressed(4, 3, 0, 2, 1);
  heads.heat(0, 2, 1, 0.8f, 0.25f, 0.5f);
  heads.heat(0, 2, 10, 0.95f);
  // A's left eye, one cell off its regressed place: weighed by the distance.
  heads.regressed(4, 3, 1, 3, 2);
  heads.heat(1, 3, 3, 0.5f);

  const std::vector<Detection> people = platform::decodePoses(heads.v.data(), 16, 12);
  ASSERT_EQ(people.size(), static_cast<std::size_t>(platform::kMaxPeople));
  const Detection& a = people[0];
  // A's box: centre (4.5, 2.5) cells, 6 × 4 cells, in fractions of the 64 × 48 input.
  EXPECT_FLOAT_EQ(a.top, 1.5f / 16);
  EXPECT_FLOAT_EQ(a.left, 0.5f / 12);
  EXPECT_FLOAT_EQ(a.bottom, 7.5f / 16);
  EXPECT_FLOAT_EQ(a.right, 4.5f / 12);
  ASSERT_EQ(a.keypoints.size(), kBodyPoints);
  EXPECT_FLOAT_EQ(a.keypoints[0].y, 2.25f / 16);
  EXPECT_FLOAT_EQ(a.keypoints[0].x, 1.5f / 12);
  EXPECT_FLOAT_EQ(a.keypoints[0].score, 0.8f);
  const float eye = 0.5f * std::exp(-1.0f / (0.300048828125f * 12));
  EXPECT_NEAR(a.keypoints[1].score, eye, 1e-6);
  EXPECT_FLOAT_EQ(a.keypoints[1].x, 3.0f / 12);
  // The person's score: the centre's times the mean of the keypoint scores above 0.127.
  EXPECT_NEAR(a.score, 0.9f * (0.8f + eye) / 2, 1e-6);

  // B before C; B's box held to the map.
  const Detection& b = people[1];
  EXPECT_FLOAT_EQ(b.top, 6.0f / 16);
  EXPECT_FLOAT_EQ(b.left, 3.0f / 12);
  EXPECT_FLOAT_EQ(b.bottom, 1.0f);
  EXPECT_FLOAT_EQ(b.right, 1.0f);
  EXPECT_FLOAT_EQ(people[2].top, 13.0f / 16);
  // No keypoint warm inside B's box: scores 0, the person's 0.
  EXPECT_EQ(b.score, 0.0f);
  // The rest are cells that are no peaks, of score 0.
  for (std::size_t p = 3; p < people.size(); ++p) EXPECT_EQ(people[p].score, 0.0f);
}

TEST(PoseDecoding, MoreCandidatesThanTheGraphKeepsAreTheSameFirstOnesAndTheNextPeaks) {
  // Eight people in a row, the likeliest on the left, each with a warm nose where its centre
  // regresses it; their centres 6 cells apart (peaks of their 5 × 5 neighbourhoods).
  Heads heads(12, 48);
  for (int i = 0; i < 8; ++i) {
    const int x = 2 + 6 * i;
    heads.centre(6, x, 0.9f - 0.05f * static_cast<float>(i), 8, 4, 0, 0);
    heads.regressed(6, x, 0, 3, x);
    heads.heat(0, 3, x, 0.7f);
  }
  const std::vector<Detection> six = platform::decodePoses(heads.v.data(), 12, 48);
  const std::vector<Detection> ten = platform::decodePoses(heads.v.data(), 12, 48, 10);
  ASSERT_EQ(six.size(), static_cast<std::size_t>(platform::kMaxPeople));
  ASSERT_EQ(ten.size(), 10u);
  for (std::size_t p = 0; p < 8; ++p) {
    SCOPED_TRACE(p);
    const Detection& d = ten[p];
    EXPECT_FLOAT_EQ(d.left, (static_cast<float>(2 + 6 * p) - 2) / 48);
    EXPECT_FLOAT_EQ(d.keypoints[0].x, static_cast<float>(2 + 6 * p) / 48);
    EXPECT_NEAR(d.score, (0.9f - 0.05f * static_cast<float>(p)) * 0.7f, 1e-6);
    if (p < six.size()) {
      EXPECT_EQ(d.left, six[p].left);
      EXPECT_EQ(d.top, six[p].top);
      EXPECT_EQ(d.keypoints[0].x, six[p].keypoints[0].x);
      EXPECT_EQ(d.score, six[p].score);
    }
  }
  EXPECT_EQ(ten[8].score, 0.0f);
  EXPECT_TRUE(platform::decodePoses(heads.v.data(), 12, 48, 0).empty());
}

}  // namespace
