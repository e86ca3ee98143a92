// Pictures with transparency of their own: which islands the refined matte keeps whole, on small
// pictures drawn here at twice the working size.
#include "platform/segmentation/own_transparency.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr int kW = 20, kH = 15;  // working size; the picture is 40 × 30

// A part of the picture in working pixels: its alpha in the picture and the matte there.
struct Patch {
  int x, y, w, h;
  std::uint8_t alpha;
  float matte;
};

struct Case {
  std::string name;
  std::vector<Patch> patches;  // drawn in order over a transparent picture and a zero matte
  bool opaqueBackground;       // the rest of the picture opaque (matte 0) instead of transparent
  bool lifted;                 // whether anything is lifted
  std::vector<int> liftedPatches;  // the patches whose pixels must then hold matte 1
};

TEST(OwnTransparency, IslandsTheMatteMostlyTakesAsSubjectAreKeptWhole) {
  const std::vector<Case> cases = {
      {"a subject with a thin part the matte is unsure of",
       {{2, 2, 8, 8, 255, 0.8f}, {10, 5, 6, 1, 255, 0.2f}},
       false,
       true,
       {0, 1}},
      {"an island the network does not see as subject",
       {{2, 2, 8, 8, 255, 0.3f}},
       false,
       false,
       {}},
      {"a picture with almost no transparency of its own",
       {{0, 0, 20, 15, 255, 0.0f}, {2, 2, 8, 8, 255, 0.8f}},
       false,
       false,
       {}},
      {"two islands, one seen as subject",
       {{1, 1, 6, 6, 255, 0.9f}, {12, 6, 6, 6, 255, 0.1f}},
       false,
       true,
       {0}},
      {"an island at 30 % opacity counts as fully as an opaque one",
       {{2, 2, 10, 10, 77, 0.6f}},
       false,
       true,
       {0}},
      // The opaque part is 40 % of the island but holds most of its alpha.
      {"alpha, not area, decides",
       {{2, 2, 4, 10, 255, 0.2f}, {6, 2, 6, 10, 40, 0.9f}},
       false,
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t pw = 2 * kW, ph = 2 * kH;
    std::vector<std::uint8_t> rgba(4 * pw * ph, 0);
    std::vector<float> matte(kW * kH, 0.0f);
    for (const Patch& p : c.patches) {
      for (int y = p.y; y < p.y + p.h; ++y) {
        for (int x = p.x; x < p.x + p.w; ++x) {
          matte[static_cast<std::size_t>(y * kW + x)] = p.matte;
          for (int dy = 0; dy < 2; ++dy) {
            for (int dx = 0; dx < 2; ++dx) {
              std::uint8_t* px = &rgba[4 * ((2 * y + dy) * pw + 2 * x + dx)];
              px[0] = px[1] = px[2] = 200;
              px[3] = p.alpha;
            }
          }
        }
      }
    }
    const std::vector<float> before = matte;
    EXPECT_EQ(platform::liftIslandsSeenAsSubject(rgba.data(), 4 * pw, pw, ph, matte.data(), kW, kH),
              c.lifted);
    std::vector<char> inLifted(matte.size(), 0);
    for (const int i : c.liftedPatches) {
      const Patch& p = c.patches[static_cast<std::size_t>(i)];
      for (int y = p.y; y < p.y + p.h; ++y) {
        for (int x = p.x; x < p.x + p.w; ++x) inLifted[static_cast<std::size_t>(y * kW + x)] = 1;
      }
    }
    int wrong = 0;
    for (std::size_t i = 0; i < matte.size(); ++i) {
      wrong += matte[i] != (inLifted[i] ? 1.0f : before[i]);
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST(OwnTransparency, WorkingPixelsTakeThePicturePixelsTheyOverlap) {
  // Coarser than the picture: a picture of 7 × 5 over a working grid of 3 × 2. Working column 0
  // overlaps picture columns 0-2, column 1 columns 2-4; row 0 picture rows 0-2, row 1 rows 2-4.
  // A kept 2 × 2 square at columns 2-3, rows 1-2 touches the four working pixels on the left.
  {
    const std::size_t pw = 7, ph = 5;
    std::vector<std::uint8_t> rgba(4 * pw * ph, 0);
    for (std::size_t y = 1; y < 3; ++y) {
      for (std::size_t x = 2; x < 4; ++x) rgba[4 * (y * pw + x) + 3] = 255;
    }
    std::vector<float> matte = {0.9f, 0.9f, 0.0f, 0.2f, 0.3f, 0.0f};
    ASSERT_TRUE(
        platform::liftIslandsSeenAsSubject(rgba.data(), 4 * pw, pw, ph, matte.data(), 3, 2));
    EXPECT_EQ(matte, (std::vector<float>{1.0f, 1.0f, 0.0f, 1.0f, 1.0f, 0.0f}));
  }
  // Finer than the picture (a small picture): a picture of 6 × 4 over a working grid of 12 × 8.
  // A kept 3 × 2 block is one island of 6 × 4 working pixels, lifted whole although a third of
  // it is below the matte's threshold.
  {
    const std::size_t pw = 6, ph = 4, w = 12, h = 8;
    std::vector<std::uint8_t> rgba(4 * pw * ph, 0);
    for (std::size_t y = 1; y < 3; ++y) {
      for (std::size_t x = 1; x < 4; ++x) rgba[4 * (y * pw + x) + 3] = 255;
    }
    std::vector<float> matte(w * h, 0.0f);
    for (std::size_t y = 2; y < 6; ++y) {
      for (std::size_t x = 2; x < 8; ++x) matte[y * w + x] = x < 6 ? 0.9f : 0.2f;
    }
    ASSERT_TRUE(platform::liftIslandsSeenAsSubject(rgba.data(), 4 * pw, pw, ph, matte.data(),
                                                   static_cast<int>(w), static_cast<int>(h)));
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        const bool inBlock = y >= 2 && y < 6 && x >= 2 && x < 8;
        EXPECT_EQ(matte[y * w + x], inBlock ? 1.0f : 0.0f) << x << "," << y;
      }
    }
  }
}

}  // namespace
