// The cut-out across units, on small synthetic pictures whose subject, background and alpha are
// known: the network's input (imaging/network_input), the refined matte
// (segmentation/matte_refinement) and the masked picture's guided scaling up and the subject's
// colour in the fringe (imaging/masked_image) together, as a picture goes through them. Each
// unit's own tests are in the files named after it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "fixtures.h"
#include "platform/imaging/masked_image.h"
#include "platform/imaging/network_input.h"
#include "platform/segmentation/instances.h"
#include "platform/segmentation/matte_refinement.h"

namespace {

using fixtures::unsureDisc;

// The picture as the network would see it at `size`, the weights' plan, and the cut-out.
platform::PixelBufferRef cutOut(const platform::DecodedPicture& picture,
                                const std::vector<float>& weights, platform::WorkingSize size) {
  platform::NetworkInput input;
  std::string error;
  EXPECT_TRUE(platform::makeNetworkInput(picture, size, &input, &error));
  const platform::MaskedPicturePlan plan =
      platform::planMaskedPicture(platform::inputPixels(input).data(), weights.data(), size);
  platform::PixelBufferRef out = fixtures::composeMasked(picture, plan, &error);
  EXPECT_TRUE(out) << error;
  return out;
}

// A textured disc (the subject) on a striped background, whose matte, the refined matte of a
// disc the network is unsure of inside, is scaled up four times: every pixel well inside the disc
// is opaque with the picture's own colour.
TEST(CutOut, ASolidDiscStaysOpaqueInside) {
  constexpr int kWorking = 96;
  constexpr std::size_t kSide = 4 * kWorking;
  const platform::DecodedPicture picture =
      fixtures::makePicture(kSide, kSide, false, [](std::size_t x, std::size_t y, std::uint8_t* p) {
        const double d =
            std::hypot(static_cast<double>(x) + 0.5 - 192, static_cast<double>(y) + 0.5 - 192);
        const bool inside = d < 120;
        p[0] = static_cast<std::uint8_t>(inside ? 150 + (x * 7 + y * 3) % 60 : 40);
        p[1] = static_cast<std::uint8_t>(inside ? 90 + (x * 5) % 40 : ((x / 6) % 2 ? 200 : 60));
        p[2] = static_cast<std::uint8_t>(inside ? 60 : 120);
        p[3] = 255;
      });
  std::vector<float> matte(kWorking * kWorking);
  for (int y = 0; y < kWorking; ++y) {
    for (int x = 0; x < kWorking; ++x)
      matte[static_cast<std::size_t>(y * kWorking + x)] = unsureDisc(x, y);
  }
  const platform::InstanceLabels subjects =
      platform::findInstances(matte.data(), kWorking, kWorking);
  const std::vector<float> refined =
      platform::refineMatte(matte.data(), subjects.labels.data(), kWorking, kWorking, kWorking);
  const platform::PixelBufferRef out = cutOut(picture, refined, {kWorking, kWorking});
  ASSERT_TRUE(out);
  std::size_t inside = 0;
  for (std::size_t y = 0; y < kSide; ++y) {
    for (std::size_t x = 0; x < kSide; ++x) {
      const double d =
          std::hypot(static_cast<double>(x) + 0.5 - 192, static_cast<double>(y) + 0.5 - 192);
      // The raw matte is 0.65 (alpha 166) out to 27 working pixels, 108 here; the refined
      // one is solid 6 working pixels in from its edge, and the guided filter's windows reach
      // 6 working pixels further in.
      if (d > 64) continue;
      ++inside;
      const std::uint8_t* p = out->row(y) + 4 * x;
      ASSERT_EQ(p[3], 255) << "at " << x << ", " << y;
      ASSERT_EQ(std::memcmp(p, picture.row(y) + 4 * x, 3), 0) << "at " << x << ", " << y;
    }
  }
  EXPECT_GT(inside, 12000u);  // the disc of radius 64
}

// A picture with a sharp vertical edge between the subject (left) and the background (right)
// at a place that falls between working pixels, and a matte that is soft over 6 working pixels
// and centred a working pixel off: scaled up eight times, the alpha still steps at the picture's
// edge, where the matte's own ramp would take some 40 pixels.
class SharpEdgeTest : public ::testing::TestWithParam<double> {};

TEST_P(SharpEdgeTest, AlphaFollowsThePicturesEdge) {
  const double edge = GetParam();  // in picture pixels
  constexpr int kScale = 8;
  constexpr platform::WorkingSize kSize{64, 16};
  const std::size_t width = kSize.width * kScale, height = kSize.height * kScale;
  const platform::DecodedPicture picture = fixtures::makePicture(
      width, height, false, [&](std::size_t x, std::size_t y, std::uint8_t* p) {
        const bool subject = static_cast<double>(x) + 0.5 < edge;
        p[0] = static_cast<std::uint8_t>(subject ? 200 : 30 + (y % 3) * 5);
        p[1] = static_cast<std::uint8_t>(subject ? 120 : 90);
        p[2] = static_cast<std::uint8_t>(subject ? 40 : 160);
        p[3] = 255;
      });
  const double workingEdge = edge / kScale + 1.0;  // the matte's edge, a working pixel off
  std::vector<float> weights(static_cast<std::size_t>(kSize.width * kSize.height));
  for (int y = 0; y < kSize.height; ++y) {
    for (int x = 0; x < kSize.width; ++x) {
      weights[static_cast<std::size_t>(y * kSize.width + x)] =
          static_cast<float>(std::clamp((workingEdge - (x + 0.5)) / 6.0 + 0.5, 0.0, 1.0));
    }
  }
  const platform::PixelBufferRef out = cutOut(picture, weights, kSize);
  ASSERT_TRUE(out);
  for (const std::size_t y : {height / 4, height / 2, 3 * height / 4}) {
    const std::uint8_t* row = out->row(y);
    // Where the alpha falls below half, and how far it falls across the edge: the matte alone,
    // scaled up, would fall 2 / 48 of the way across two pixels.
    std::size_t half = width;
    for (std::size_t x = 0; x < width && half == width; ++x) {
      if (row[4 * x + 3] < 128) half = x;
    }
    EXPECT_NEAR(static_cast<double>(half), edge, 1.0) << "row " << y;
    const auto last = static_cast<std::size_t>(edge) - 1;  // the last pixel of the subject
    EXPECT_GE(row[4 * last + 3] - row[4 * (last + 1) + 3], 100) << "row " << y;
  }
}

INSTANTIATE_TEST_SUITE_P(Edges, SharpEdgeTest, ::testing::Values(200.0, 203.0, 245.0, 301.0),
                         [](const auto& test) {
                           return "at" + std::to_string(static_cast<int>(test.param));
                         });

// A composite of a known subject colour over a known background with a known soft alpha: where
// the alpha is partial, the cut-out's colour is closer to the subject's than the picture's own
// mix was, so that over a new background no trace of the old one shows.
TEST(CutOut, TheFringeTakesTheSubjectsColour) {
  constexpr platform::WorkingSize kSize{128, 128};
  constexpr std::size_t kSide = 128;
  // The subject: a warm colour varying slowly; the background: green and blue stripes; the
  // alpha: a disc of radius 40 whose edge fades over 16 pixels, with strands of hair across it.
  const auto alphaAt = [](std::size_t x, std::size_t y) {
    const double d =
        std::hypot(static_cast<double>(x) + 0.5 - 64, static_cast<double>(y) + 0.5 - 64);
    double a = std::clamp((48.0 - d) / 16.0, 0.0, 1.0);
    if (d > 36 && d < 56 && (x + 2 * y) % 5 == 0) a = std::max(a, 0.6);
    return a;
  };
  const auto subjectAt = [](std::size_t x, std::size_t y, std::size_t c) {
    const double v[3] = {200.0 + 0.2 * static_cast<double>(x), 120.0 + 0.2 * static_cast<double>(y),
                         70.0};
    return v[c];
  };
  const auto backgroundAt = [](std::size_t x, std::size_t, std::size_t c) {
    const double v[2][3] = {{20, 190, 40}, {30, 60, 210}};
    return v[(x / 4) % 2][c];
  };
  const platform::DecodedPicture picture = fixtures::makePicture(
      kSide, kSide, false, [&](std::size_t x, std::size_t y, std::uint8_t* p) {
        const double a = alphaAt(x, y);
        for (std::size_t c = 0; c < 3; ++c) {
          p[c] = static_cast<std::uint8_t>(
              std::lround(a * subjectAt(x, y, c) + (1 - a) * backgroundAt(x, y, c)));
        }
        p[3] = 255;
      });
  std::vector<float> weights(kSide * kSide);
  for (std::size_t y = 0; y < kSide; ++y) {
    for (std::size_t x = 0; x < kSide; ++x)
      weights[y * kSide + x] = static_cast<float>(alphaAt(x, y));
  }
  const platform::PixelBufferRef out = cutOut(picture, weights, kSize);
  ASSERT_TRUE(out);
  // Alpha-weighted mean distance from the subject's colour, over the partly transparent pixels.
  double estimated = 0, mixed = 0, total = 0;
  for (std::size_t y = 0; y < kSide; ++y) {
    for (std::size_t x = 0; x < kSide; ++x) {
      const std::uint8_t* p = out->row(y) + 4 * x;
      if (p[3] == 0 || p[3] == 255) continue;
      const double a = p[3] / 255.0;
      for (std::size_t c = 0; c < 3; ++c) {
        estimated += a * std::abs(p[c] - subjectAt(x, y, c));
        mixed += a * std::abs(picture.row(y)[4 * x + c] - subjectAt(x, y, c));
      }
      total += 3 * a;
    }
  }
  ASSERT_GT(total, 500.0);
  EXPECT_LT(estimated / total, 0.4 * mixed / total)
      << "estimated " << estimated / total << ", the picture's " << mixed / total;
}

// Thin bright strands (whiskers, hair ends) one and two pixels wide leave a light subject over
// a dark background, eight picture pixels to a working one: at the working size they are a
// faint texture that the network sees as a band of fur at 0.7. The strands' pixels must come out
// bright, in the strands' colour, and the dark background between them mostly transparent:
// neither dark strands (the subject's colour taken from the background) nor a dark veil.
TEST(CutOut, ThinBrightStrandsKeepTheirColourOverADarkBackground) {
  constexpr int kScale = 8;
  constexpr platform::WorkingSize kSize{48, 48};
  constexpr std::size_t kSide = 48 * kScale;
  const double strand[3] = {240, 238, 228}, body[3] = {225, 205, 180}, dark[3] = {40, 48, 28};
  // The body fills the left; strands leave it to the right at gentle slopes, 14 pixels apart,
  // alternately one and two pixels wide.
  constexpr double kBodyEdge = 120, kStrandsEnd = 300;
  const auto strandAlpha = [&](double x, double y) {
    double a = 0;
    for (int k = 0; k < 26; ++k) {
      const double width = k % 2 == 0 ? 1.0 : 2.0;
      const double centre = 12.0 + 14.0 * k + (x - kBodyEdge) * (0.02 * (k % 5 - 2));
      a = std::max(a, std::clamp(width / 2 + 0.5 - std::abs(y - centre), 0.0, 1.0));
    }
    return x < kStrandsEnd ? a : 0.0;
  };
  const platform::DecodedPicture picture = fixtures::makePicture(
      kSide, kSide, false, [&](std::size_t x, std::size_t y, std::uint8_t* p) {
        const double cx = static_cast<double>(x) + 0.5, cy = static_cast<double>(y) + 0.5;
        for (std::size_t c = 0; c < 3; ++c) {
          const double a = cx < kBodyEdge ? 1.0 : strandAlpha(cx, cy);
          const double colour = cx < kBodyEdge ? body[c] : strand[c];
          p[c] = static_cast<std::uint8_t>(std::lround(a * colour + (1 - a) * dark[c]));
        }
      });
  // The network's matte: the body sure, the strands' band at 0.7, fading out over 4 working
  // pixels at its end.
  std::vector<float> weights(static_cast<std::size_t>(kSize.width * kSize.height));
  for (int y = 0; y < kSize.height; ++y) {
    for (int x = 0; x < kSize.width; ++x) {
      const double cx = (x + 0.5) * kScale;
      const double fade = std::clamp((kStrandsEnd - cx) / (4.0 * kScale), 0.0, 1.0);
      weights[static_cast<std::size_t>(y * kSize.width + x)] =
          cx < kBodyEdge ? 1.0f : static_cast<float>(0.7 * fade);
    }
  }
  const platform::PixelBufferRef out = cutOut(picture, weights, kSize);
  ASSERT_TRUE(out);
  // In the strands' band: the strands' pixels (their own alpha above one half), the background
  // between them (more than two pixels from any strand) and every visible pixel.
  double strandLight = 0, strandTrue = 0, gapAlpha = 0;
  std::size_t strandPixels = 0, gapPixels = 0, visible = 0, darkRim = 0;
  const double halfway = (strand[0] + strand[1] + strand[2] + dark[0] + dark[1] + dark[2]) / 6;
  for (std::size_t y = 16; y + 16 < kSide; ++y) {
    for (std::size_t x = static_cast<std::size_t>(kBodyEdge) + 24; x < 260; ++x) {
      const double cx = static_cast<double>(x) + 0.5, cy = static_cast<double>(y) + 0.5;
      const std::uint8_t* p = out->row(y) + 4 * x;
      const double light = (p[0] + p[1] + p[2]) / 3.0;
      const double a = strandAlpha(cx, cy);
      if (a > 0.5) {
        strandLight += light * p[3] / 255.0;
        strandTrue += a * (strand[0] + strand[1] + strand[2]) / 3.0;
        ++strandPixels;
      } else if (strandAlpha(cx, cy - 2.5) == 0 && strandAlpha(cx, cy + 2.5) == 0 && a == 0) {
        gapAlpha += p[3] / 255.0;
        ++gapPixels;
      }
      if (p[3] >= 51) {
        ++visible;
        darkRim += light < halfway;
      }
    }
  }
  ASSERT_GT(strandPixels, 1000u);
  ASSERT_GT(gapPixels, 1000u);
  // Over black the strands show at least four fifths as bright as they are; the background
  // between them is nearly transparent (the band's alpha of 0.7 there was a dark veil); no
  // visible pixel is darker than halfway between the background and the strands.
  EXPECT_GT(strandLight, 0.8 * strandTrue)
      << "strands over black " << strandLight << " of " << strandTrue;
  EXPECT_LT(gapAlpha / static_cast<double>(gapPixels), 0.1);
  EXPECT_LT(static_cast<double>(darkRim), 0.02 * static_cast<double>(visible))
      << darkRim << " of " << visible << " visible pixels darker than halfway";
}

}  // namespace
