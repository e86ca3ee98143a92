// The look policy: the size of the network's first look, which mattes get a second one and for
// which pictures, how the two mattes combine (each read at the same points of the picture), and
// the looks taken, in their order, with a stand-in network.

#include "platform/segmentation/second_look.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fixtures.h"

namespace {

using fixtures::Box;
using fixtures::matteOf;

TEST(FirstLook, IsTheSquareOnlyWhereTheSquareIsAnotherView) {
  struct Case {
    std::uint64_t width, height;
    bool square;
  };
  const Case cases[] = {{1224, 816, true},   {816, 1224, true},   {1100, 1000, true},
                        {1099, 1000, false}, {1000, 1000, false}, {4239, 2820, true},
                        {1, 40, true}};
  for (const Case& c : cases) {
    const platform::LookSizes looks = platform::lookSizes(c.width, c.height);
    const platform::WorkingSize own = platform::workingSizeFor(c.width, c.height);
    EXPECT_EQ(looks.own.width, own.width) << c.width << " × " << c.height;
    EXPECT_EQ(looks.own.height, own.height) << c.width << " × " << c.height;
    EXPECT_EQ(looks.square.width, c.square ? platform::kWorkingSide : 0);
    EXPECT_EQ(looks.square.height, c.square ? platform::kWorkingSide : 0);
    const platform::WorkingSize first = platform::firstLookSize(c.width, c.height);
    const platform::WorkingSize expected =
        c.square ? platform::WorkingSize{platform::kWorkingSide, platform::kWorkingSide} : own;
    EXPECT_EQ(first.width, expected.width) << c.width << " × " << c.height;
    EXPECT_EQ(first.height, expected.height) << c.width << " × " << c.height;
  }
}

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

// A region that only one look is sure of keeps the lower value only when it is a subject of its
// own beside the one both looks agree on: not joined to it, not seen at all by the other look,
// and not much larger than it. A box both looks are sure of, and a second box that the first look
// sees at 0.9.
TEST(SecondLook, DropsARegionOnlyOneLookSeesBesideTheSubjectBothSee) {
  constexpr int kSide = 64;
  const Box agreed{4, 4, 20, 20, 1.0f};
  struct Case {
    const char* what;
    Box agreed;                  // what both looks see (none when its value is 0)
    Box region;                  // what the first look sees besides, at 0.9
    std::vector<Box> otherLook;  // what the other look sees besides
    float expected;              // the combined matte in the region's middle
  };
  const std::vector<Case> cases = {
      {"apart from the agreed subject, unseen by the other look: dropped",
       agreed,
       {40, 4, 20, 20, 0.9f},
       {},
       0.0f},
      {"joined to the agreed subject along a side: kept", agreed, {24, 4, 20, 20, 0.9f}, {}, 0.9f},
      {"seen faintly by the other look: kept",
       agreed,
       {40, 4, 20, 20, 0.9f},
       {{40, 4, 20, 20, 0.2f}},
       0.9f},
      {"the only subject either look is sure of: kept",
       {4, 4, 20, 20, 0.0f},
       {40, 4, 20, 20, 0.9f},
       {},
       0.9f},
      {"more than ten times the agreed subject's size: kept",
       {2, 2, 4, 4, 1.0f},
       {10, 10, 40, 40, 0.9f},
       {},
       0.9f},
  };
  for (const Case& c : cases) {
    std::vector<float> matte = matteOf(kSide, kSide, {c.agreed, c.region});
    std::vector<Box> other = c.otherLook;
    other.push_back(c.agreed);
    const std::vector<float> second = matteOf(kSide, kSide, other);
    platform::combineLooks(matte.data(), second.data(), kSide, kSide);
    const auto at = [&](const Box& b) {
      return matte[static_cast<std::size_t>((b.y + b.h / 2) * kSide + b.x + b.w / 2)];
    };
    EXPECT_NEAR(at(c.region), c.expected, 1e-6f) << c.what;
    EXPECT_EQ(at(c.agreed), c.agreed.value) << c.what;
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
