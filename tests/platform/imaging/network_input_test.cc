// The network's input: the working size of a picture, and its planes made from the decoded
// picture (the normalisation, a picture with transparency of its own seen over its backdrop, a
// second input rescaled from the first), the same floats from every kernel, thread count and
// way of making them.

#include "platform/imaging/network_input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fixtures.h"
#include "platform/host/cpus.h"
#include "platform/imaging/resample_kernels.h"

namespace {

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

TEST(NetworkInput, IsPlanarRGBAtTheWorkingSizeScaledAsTheNetworkExpects) {
  // A picture of three flat colour bands (top to bottom) keeps its values after scaling.
  const platform::DecodedPicture picture =
      fixtures::makePicture(640, 480, false, [](std::size_t, std::size_t y, std::uint8_t* p) {
        p[0] = y < 160 ? 255 : 0;
        p[1] = y >= 160 && y < 320 ? 200 : 16;
        p[2] = 128;
      });
  platform::NetworkInput input;
  std::string error;
  ASSERT_TRUE(platform::makeNetworkInput(picture, &input, &error)) << error;
  const platform::WorkingSize size = platform::workingSizeFor(640, 480);
  ASSERT_EQ(input.size.width, size.width);
  ASSERT_EQ(input.size.height, size.height);
  const auto plane = static_cast<std::size_t>(size.width * size.height);
  ASSERT_EQ(input.planes.size(), 3 * plane);
  const auto at = [&](int c, int x, int y) {
    return input
        .planes[static_cast<std::size_t>(c) * plane + static_cast<std::size_t>(y * size.width + x)];
  };
  const int top = size.height / 6, middle = size.height / 2, bottom = size.height * 5 / 6;
  EXPECT_FLOAT_EQ(at(0, 10, top), (255 - 128) / 256.0f);
  EXPECT_FLOAT_EQ(at(0, 10, middle), -0.5f);
  EXPECT_FLOAT_EQ(at(1, 10, middle), (200 - 128) / 256.0f);
  EXPECT_FLOAT_EQ(at(1, 10, bottom), (16 - 128) / 256.0f);
  EXPECT_FLOAT_EQ(at(2, 10, bottom), 0.0f);
}

// A picture with its own transparency is seen over a flat backdrop: a pixel at least
// kSeenOpaque opaque in its own colour (a part at 30 % opacity hides nothing of its subject), a
// fainter one faded towards the backdrop, a transparent one as the backdrop.
TEST(NetworkInput, SeesTransparentPartsOverTheBackdropAndFaintPartsAsTheyAre) {
  struct Case {
    std::uint8_t alpha;
    float shown;  // the share of the pixel's own colour in what the network sees
  };
  for (const Case& c : std::vector<Case>{{0, 0.0f},
                                         {255, 1.0f},
                                         {77, 1.0f},
                                         {64, 1.0f},
                                         {32, 32.0f / (255 * platform::kSeenOpaque)}}) {
    // A red picture: far from every candidate backdrop, so the preferred mid-grey is taken.
    const platform::DecodedPicture picture =
        fixtures::makePicture(64, 64, true, [&](std::size_t, std::size_t, std::uint8_t* p) {
          p[0] = 220;
          p[1] = 30;
          p[2] = 40;
          p[3] = c.alpha;
        });
    const platform::Backdrop backdrop = platform::backdropFor(picture);
    ASSERT_EQ(backdrop.rgb[0], 128);
    platform::NetworkInput input;
    std::string error;
    ASSERT_TRUE(platform::makeNetworkInput(picture, {32, 32}, &input, &error));
    const std::uint8_t colour[3] = {220, 30, 40};
    for (std::size_t k = 0; k < 3; ++k) {
      const float expected = 128 + (colour[k] - 128) * c.shown;
      const float v = input.planes[k * 32 * 32 + 16 * 32 + 16];
      EXPECT_NEAR(v, (std::nearbyint(expected) - 128) / 256, 0.6f / 256)
          << "alpha " << int(c.alpha) << " channel " << k;
    }
  }
}

// The backdrop is the candidate that fewest of the visible pixels come close to: a white
// subject is not seen over white, nor a grey one over grey; a picture without transparency has
// none to choose.
TEST(NetworkInput, TheBackdropIsUnlikeTheVisibleColours) {
  struct Case {
    const char* what;
    std::uint8_t subject[3];
    std::uint8_t background;  // the alpha around the subject
    std::uint8_t backdrop;
  };
  for (const Case& c : std::vector<Case>{{"white on transparent", {250, 250, 245}, 0, 128},
                                         {"grey on transparent", {120, 130, 125}, 0, 255},
                                         {"a grey and white subject", {200, 200, 200}, 0, 0},
                                         {"red, the preferred grey", {220, 30, 40}, 0, 128}}) {
    const bool twoTone = std::string(c.what) == "a grey and white subject";
    const platform::DecodedPicture picture =
        fixtures::makePicture(80, 60, true, [&](std::size_t x, std::size_t y, std::uint8_t* p) {
          const bool inside = x >= 20 && x < 60 && y >= 15 && y < 45;
          const std::uint8_t v = twoTone && x < 40 ? 128 : 255;
          for (std::size_t k = 0; k < 3; ++k) p[k] = twoTone ? v : c.subject[k];
          p[3] = inside ? 255 : c.background;
        });
    EXPECT_EQ(platform::backdropFor(picture).rgb[0], c.backdrop) << c.what;
  }
  const platform::DecodedPicture opaque = fixtures::makePicture(
      8, 8, false, [](std::size_t, std::size_t, std::uint8_t* p) { p[0] = p[1] = p[2] = 255; });
  EXPECT_EQ(platform::backdropFor(opaque).rgb[0], 255);
}

// A second, smaller input made from the first agrees with one made from the picture itself: the
// same picture points, the same colours (a smooth picture, so that the two filterings differ
// only by rounding), and a swapped channel or a shifted grid would not.
TEST(NetworkInput, RescaledFromTheFirstInputMatchesThePictureScaledDirectly) {
  const platform::DecodedPicture picture =
      fixtures::makePicture(900, 600, false, [](std::size_t x, std::size_t y, std::uint8_t* p) {
        p[0] = static_cast<std::uint8_t>(x * 255 / 899);
        p[1] = static_cast<std::uint8_t>(y * 255 / 599);
        p[2] = static_cast<std::uint8_t>(128 + 100 * std::sin(static_cast<double>(x + y) / 90));
      });
  platform::NetworkInput first, rescaled, direct;
  std::string error;
  ASSERT_TRUE(platform::makeNetworkInput(picture, &first, &error)) << error;
  ASSERT_TRUE(platform::rescaleNetworkInput(first, {320, 320}, &rescaled, &error)) << error;
  ASSERT_TRUE(platform::makeNetworkInput(picture, {320, 320}, &direct, &error)) << error;
  ASSERT_EQ(rescaled.size.width, 320);
  ASSERT_EQ(rescaled.size.height, 320);
  ASSERT_EQ(rescaled.planes.size(), direct.planes.size());
  for (std::size_t i = 0; i < direct.planes.size(); ++i) {
    ASSERT_NEAR(rescaled.planes[i], direct.planes[i], 2.5f / 256) << "value " << i;
  }

  const platform::NetworkInput empty;
  EXPECT_FALSE(platform::rescaleNetworkInput(empty, {320, 320}, &rescaled, &error));
  EXPECT_EQ(error, "the picture is empty");
}

// The scaling's vector kernels, the two inputs made together, and the pieces the work is cut
// into change nothing: every table of kernels this CPU runs, each thread count and both ways of
// making a wide picture's own proportions and its square give the same floats, on noise (where
// a wrong tap, a wrong row or a stale row of a piece's ring shows), with and without
// transparency, reduced and enlarged, wide and tall.
TEST(NetworkInput, EveryKernelThreadCountAndBothWaysGiveTheSameFloats) {
  struct Case {
    std::size_t width, height;
    bool alpha;
  };
  std::vector<const platform::resample::Kernels*> tables = {&platform::resample::baselineKernels()};
  if (platform::resample::avx2Kernels()) tables.push_back(platform::resample::avx2Kernels());
  if (platform::resample::avx512Kernels()) tables.push_back(platform::resample::avx512Kernels());
  for (const Case& c : std::vector<Case>{{1900, 1100, false},
                                         {1100, 1900, false},
                                         {1500, 700, true},
                                         {700, 330, false},
                                         {333, 1000, true},
                                         {41, 7, false}}) {
    std::uint32_t seed = 7;
    const platform::DecodedPicture picture = fixtures::makePicture(
        c.width, c.height, c.alpha, [&](std::size_t, std::size_t, std::uint8_t* p) {
          for (std::size_t k = 0; k < 4; ++k) {
            seed = seed * 1103515245u + 12345u;
            p[k] = static_cast<std::uint8_t>(seed >> 24);
          }
          if (!c.alpha) p[3] = 255;
        });
    const platform::WorkingSize own = platform::workingSizeFor(c.width, c.height);
    const platform::WorkingSize square{platform::kWorkingSide, platform::kWorkingSide};
    std::string error;
    platform::NetworkInput ownRef, squareRef;
    platform::resample::useKernels(&platform::resample::baselineKernels());
    platform::host::setThreadBudget(1);
    ASSERT_TRUE(platform::makeNetworkInput(picture, own, &ownRef, &error)) << error;
    ASSERT_TRUE(platform::makeNetworkInput(picture, square, &squareRef, &error)) << error;
    for (const platform::resample::Kernels* kernels : tables) {
      for (int threads : {1, 3}) {
        platform::resample::useKernels(kernels);
        platform::host::setThreadBudget(threads);
        const std::string what = std::to_string(c.width) + "x" + std::to_string(c.height) + " " +
                                 kernels->name + " " + std::to_string(threads) + " threads";
        platform::NetworkInput a, b, together, togetherSquare;
        ASSERT_TRUE(platform::makeNetworkInput(picture, own, &a, &error)) << error;
        ASSERT_TRUE(platform::makeNetworkInput(picture, square, &b, &error)) << error;
        ASSERT_TRUE(
            platform::makeNetworkInputs(picture, own, &together, square, &togetherSquare, &error))
            << error;
        EXPECT_TRUE(a.planes == ownRef.planes) << what;
        EXPECT_TRUE(b.planes == squareRef.planes) << what;
        EXPECT_TRUE(together.planes == ownRef.planes) << what << ", together";
        EXPECT_TRUE(togetherSquare.planes == squareRef.planes) << what << ", together";
        EXPECT_EQ(together.size.width, own.width);
        EXPECT_EQ(togetherSquare.size.height, square.height);
      }
    }
  }
  platform::resample::useKernels(nullptr);
  platform::host::setThreadBudget(0);
}

}  // namespace
