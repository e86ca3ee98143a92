// The masked picture: the matte scaled up to the picture and composed with its colours (the
// subject's colour in the fringe), the observation's masked picture, one pixel-centre convention
// both ways. The colours' spreading itself is in foreground_estimation_test.cc.

#include "platform/imaging/masked_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "fixtures.h"
#include "platform/image_file.h"
#include "platform/imaging/foreground_estimation.h"
#include "platform/imaging/network_input.h"
#include "platform/observation.h"
#include "platform/request_handler.h"
#include "platform/segmentation/instances.h"
#include "support/observations.h"

namespace {

std::uint8_t alphaAt(const platform::PixelBuffer& b, std::size_t x, std::size_t y) {
  return b.row(y)[4 * x + 3];
}

// ---- Scaling the weights up and forming the pixels ----

struct ComposeCase {
  const char* name;
  std::size_t width, height;  // the picture
  std::uint8_t pictureAlpha;  // every pixel's
  platform::WorkingSize working;
  std::vector<float> weights;
  std::vector<std::uint8_t> alpha;  // the expected alpha, row-major
};

void PrintTo(const ComposeCase& c, std::ostream* os) { *os << c.name; }

std::vector<ComposeCase> composeCases() {
  return {
      {"same size", 3, 2, 255, {3, 2}, {1, 0.5f, 0, 0, 0.25f, 1}, {255, 128, 0, 0, 64, 255}},
      {"the picture's alpha multiplies", 2, 1, 128, {2, 1}, {1, 0.5f}, {128, 64}},
      // Picture x maps to working (x + 0.5) / 2 - 0.5: -0.25, 0.25, 0.75, 1.25.
      {"pixel centres align when scaling up", 4, 1, 255, {2, 1}, {0, 1}, {0, 64, 191, 255}},
      {"and down",
       2,
       2,
       255,
       {4, 4},
       {0, 0, 1, 1, 0, 0, 1, 1, 1, 1, 0, 0, 1, 1, 0, 0},
       {0, 255, 255, 0}},
      {"both ways at once", 1, 4, 255, {2, 2}, {0, 1, 0, 1}, {128, 128, 128, 128}},
  };
}

// A plan whose model is the weight alone (a = 0, b = weight) and whose subject and background
// colours are the same everywhere.
constexpr float kSubject[3] = {0.2f, 0.4f, 0.6f};
constexpr float kBackground[3] = {0.9f, 0.8f, 0.7f};

platform::MaskedPicturePlan weightsOnly(const std::vector<float>& weights,
                                        platform::WorkingSize size) {
  platform::MaskedPicturePlan plan;
  plan.size = size;
  plan.colourSize = size;
  for (const float w : weights) plan.alphaModel.insert(plan.alphaModel.end(), {0, 0, 0, w});
  for (std::size_t i = 0; i < weights.size(); ++i) {
    plan.foreground.insert(plan.foreground.end(), kSubject, kSubject + 3);
    plan.background.insert(plan.background.end(), kBackground, kBackground + 3);
    plan.nearSubject.insert(plan.nearSubject.end(), kSubject, kSubject + 3);
    plan.nearBackground.insert(plan.nearBackground.end(), kBackground, kBackground + 3);
  }
  return plan;
}

class ComposeTest : public ::testing::TestWithParam<ComposeCase> {};

TEST_P(ComposeTest, AlphaIsTheModelScaledUpTimesThePicturesAlpha) {
  const ComposeCase& c = GetParam();
  const platform::DecodedPicture picture = fixtures::makePicture(
      c.width, c.height, c.pictureAlpha != 255, [&](std::size_t x, std::size_t y, std::uint8_t* p) {
        p[0] = static_cast<std::uint8_t>(10 + x);
        p[1] = static_cast<std::uint8_t>(20 + y);
        p[2] = 30;
        p[3] = c.pictureAlpha;
      });
  std::string error;
  const platform::PixelBufferRef out =
      fixtures::composeMasked(picture, weightsOnly(c.weights, c.working), &error);
  ASSERT_TRUE(out) << error;
  ASSERT_EQ(out->width(), c.width);
  ASSERT_EQ(out->height(), c.height);
  for (std::size_t y = 0; y < c.height; ++y) {
    for (std::size_t x = 0; x < c.width; ++x) {
      const std::uint8_t* p = out->row(y) + 4 * x;
      const std::uint8_t* in = picture.row(y) + 4 * x;
      EXPECT_EQ(p[3], c.alpha[y * c.width + x]) << "at " << x << ", " << y;
      // Nothing at all where nothing shows; the picture's own colour where the model is solid;
      // in between, the subject's colour that mixes with the background's to the pixel's.
      const float model = static_cast<float>(p[3]) / static_cast<float>(c.pictureAlpha);
      for (std::size_t k = 0; k < 3; ++k) {
        if (p[3] == 0) {
          EXPECT_EQ(p[k], 0) << "at " << x << ", " << y;
        } else if (model > 0.999f) {
          EXPECT_EQ(p[k], in[k]) << "at " << x << ", " << y;
        } else {
          const float seen = std::nearbyint(platform::seenValue(
                                 in[k], c.pictureAlpha, platform::backdropFor(picture).rgb[k])) /
                             255.0f;
          const float f = platform::subjectColour(seen, model, kSubject[k], kBackground[k]);
          EXPECT_NEAR(p[k], std::clamp(f, 0.0f, 1.0f) * 255, 2.0) << "at " << x << ", " << y;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Weights, ComposeTest, ::testing::ValuesIn(composeCases()),
                         [](const auto& test) { return fixtures::testName(test.param.name); });

// ---- The observation's masked picture ----

// Two subjects on a 64 × 64 matte: 1 on the left with a soft fringe (0.3) to its right,
// 2 on the right, and a region the segmentation dropped (no label) at the bottom.
class MaskedPictureTest : public ::testing::Test {
 protected:
  static constexpr int kSide = 64;

  void SetUp() override {
    // A grey picture of 256 × 256 (4 picture pixels to a working one), read by a handler.
    const std::string path = dir_.path("grey.png");
    vips::VImage::black(256, 256)
        .new_from_image({90, 120, 150})
        .cast(VIPS_FORMAT_UCHAR)
        .write_to_file(path.c_str());
    handler_ = std::make_unique<platform::ImageRequestHandler>(platform::fileUrlWithPath(path),
                                                               platform::RequestHandlerOptions{});
    platform::Error error;
    ASSERT_TRUE(handler_->performRequests({}, &error)) << error.localizedDescription;

    std::vector<float> matte(kSide * kSide, 0.0f);
    auto mask =
        std::make_shared<platform::PixelBuffer>(kSide, kSide, platform::PixelFormat::OneComponent8);
    const auto fill = [&](int x0, int y0, int w, int h, float value, std::uint8_t label) {
      for (int y = y0; y < y0 + h; ++y) {
        for (int x = x0; x < x0 + w; ++x) {
          matte[static_cast<std::size_t>(y * kSide + x)] = value;
          mask->row(static_cast<std::size_t>(y))[x] = label;
        }
      }
    };
    fill(4, 4, 20, 20, 1.0f, 1);
    fill(24, 4, 6, 20, 0.3f, 0);  // subject 1's fringe, below the threshold
    fill(40, 4, 20, 20, 1.0f, 2);
    fill(30, 50, 4, 4, 0.9f, 0);  // dropped
    fill(26, 50, 4, 4, 0.3f, 0);  // the dropped region's fringe
    platform::IndexSet all;
    all.addIndex(1);
    all.addIndex(2);
    observation_ = std::make_unique<platform::InstanceMaskObservation>(
        support::observationOf({all, mask, matte}, handler_->sharedPicture()));
  }

  platform::PixelBufferRef masked(std::initializer_list<std::uint64_t> labels) {
    platform::IndexSet selection;
    for (const std::uint64_t l : labels) selection.addIndex(l);
    platform::Error error;
    platform::PixelBufferRef out = observation_->generateMaskedImageOfInstances(selection, &error);
    EXPECT_TRUE(out) << error.localizedDescription;
    return out;
  }

  // The alpha at the centre of working pixel (x, y).
  static std::uint8_t at(const platform::PixelBuffer& b, int x, int y) {
    return alphaAt(b, static_cast<std::size_t>(4 * x + 2), static_cast<std::size_t>(4 * y + 2));
  }

  fixtures::TempDir dir_;
  std::unique_ptr<platform::ImageRequestHandler> handler_;
  std::unique_ptr<platform::InstanceMaskObservation> observation_;
};

TEST_F(MaskedPictureTest, IsTheFullFrame) {
  const platform::PixelBufferRef out = masked({1, 2});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->width(), 256u);
  EXPECT_EQ(out->height(), 256u);
  EXPECT_EQ(out->format(), platform::PixelFormat::RGBA8);
  const std::uint8_t* p = out->row(40) + 4 * 40;
  EXPECT_EQ(p[0], 90);
  EXPECT_EQ(p[1], 120);
  EXPECT_EQ(p[2], 150);
  EXPECT_EQ(p[3], 255);
}

TEST_F(MaskedPictureTest, KeepsOnlyTheSelectedSubjects) {
  const platform::PixelBufferRef one = masked({1});
  const platform::PixelBufferRef two = masked({2});
  const platform::PixelBufferRef both = masked({1, 2});
  ASSERT_TRUE(one && two && both);
  EXPECT_EQ(at(*one, 10, 10), 255);
  EXPECT_EQ(at(*one, 50, 10), 0);
  EXPECT_EQ(at(*two, 10, 10), 0);
  EXPECT_EQ(at(*two, 50, 10), 255);
  EXPECT_EQ(at(*both, 10, 10), 255);
  EXPECT_EQ(at(*both, 50, 10), 255);
  // An unselected subject leaves no colour behind either.
  const std::uint8_t* p = one->row(4 * 10 + 2) + 4 * (4 * 50 + 2);
  EXPECT_EQ(p[0] | p[1] | p[2], 0);
}

TEST_F(MaskedPictureTest, ASubjectKeepsItsSoftEdge) {
  const platform::PixelBufferRef one = masked({1});
  ASSERT_TRUE(one);
  // The fringe is below the threshold, yet nearest to subject 1: it fades instead of being cut.
  // The picture is flat there, so the guided scaling only smooths it with the subject beside it.
  const std::uint8_t fringe = at(*one, 26, 10);
  EXPECT_GT(fringe, 255 * 0.25);
  EXPECT_LT(fringe, 255 * 0.6);
  EXPECT_LT(at(*one, 28, 10), fringe);
  // Without subject 1 the fringe goes with it.
  EXPECT_EQ(at(*masked({2}), 26, 10), 0);
}

TEST_F(MaskedPictureTest, DroppedRegionsAndTheirFringesAreTransparent) {
  const platform::PixelBufferRef both = masked({1, 2});
  ASSERT_TRUE(both);
  EXPECT_EQ(at(*both, 31, 51), 0);
  EXPECT_EQ(at(*both, 27, 51), 0);
}

// The cut-out's crop: the box of the masked picture's visible pixels, taken by rows from the
// masked picture itself.
TEST_F(MaskedPictureTest, CanBeCroppedToTheVisiblePart) {
  const platform::PixelBufferRef full = masked({2});
  ASSERT_TRUE(full);
  // The crop is the box of the full frame's visible pixels, and holds the same pixels.
  std::size_t x0 = full->width(), x1 = 0, y0 = full->height(), y1 = 0;
  for (std::size_t y = 0; y < full->height(); ++y) {
    for (std::size_t x = 0; x < full->width(); ++x) {
      if (alphaAt(*full, x, y) == 0) continue;
      x0 = std::min(x0, x);
      x1 = std::max(x1, x + 1);
      y0 = std::min(y0, y);
      y1 = std::max(y1, y + 1);
    }
  }
  ASSERT_LT(x0, x1);
  // Subject 2 covers working columns 40..59 and rows 4..23, picture pixels 160..239 and 16..95.
  EXPECT_LE(x0, 160u);
  EXPECT_GE(x1, 240u);
  EXPECT_LE(y0, 16u);
  std::vector<std::uint8_t> png;
  platform::Error error;
  ASSERT_TRUE(
      platform::imageFileRepresentation(*full, {x0, y0, x1 - x0, y1 - y0}, {}, &png, &error))
      << error.localizedDescription;
  const vips::VImage cropped = vips::VImage::new_from_buffer(png.data(), png.size(), "");
  const std::vector<std::uint8_t> pixels = fixtures::pixelsOf(cropped);
  ASSERT_EQ(static_cast<std::size_t>(cropped.width()), x1 - x0);
  ASSERT_EQ(static_cast<std::size_t>(cropped.height()), y1 - y0);
  const std::size_t rowBytes = 4 * (x1 - x0);
  for (std::size_t y = 0; y < y1 - y0; ++y) {
    ASSERT_EQ(std::memcmp(pixels.data() + y * rowBytes, full->row(y + y0) + 4 * x0, rowBytes), 0)
        << "row " << y;
  }
}

TEST_F(MaskedPictureTest, NeedsThePictureAndAMatchingMatte) {
  platform::Error error;
  const platform::ImageRequestHandler unread(platform::fileUrlWithPath(dir_.path("grey.png")),
                                             platform::RequestHandlerOptions{});
  const platform::InstanceMaskObservation withoutPicture = support::observationOf(
      {observation_->allInstances(),
       std::make_shared<platform::PixelBuffer>(64, 64, platform::PixelFormat::OneComponent8),
       std::vector<float>(64 * 64, 0.0f)},
      unread.sharedPicture());
  EXPECT_FALSE(
      withoutPicture.generateMaskedImageOfInstances(withoutPicture.allInstances(), &error));
  EXPECT_NE(error.localizedDescription.find("not been read"), std::string::npos);

  const platform::InstanceMaskObservation mismatched = support::observationOf(
      {observation_->allInstances(),
       std::make_shared<platform::PixelBuffer>(8, 8, platform::PixelFormat::OneComponent8),
       std::vector<float>(63, 0.0f)},
      handler_->sharedPicture());
  EXPECT_FALSE(mismatched.generateMaskedImageOfInstances(observation_->allInstances(), &error));
}

// ---- One pixel-centre convention both ways ----

// A white disc on black goes to the network at the working size and an ideal network returns
// its brightness as the matte. The masked picture's alpha edge must then lie on the disc's
// edge, centred, at every picture size: scaling down and back up with different pixel-centre
// conventions would shift it by (s - 1) / 2 picture pixels for a scale factor s.
class CentredDiscTest : public ::testing::TestWithParam<std::pair<std::size_t, std::size_t>> {};

TEST_P(CentredDiscTest, AlphaEdgeLiesOnTheDiscsEdge) {
  const auto [width, height] = GetParam();
  const double cx = 0.43 * static_cast<double>(width), cy = 0.57 * static_cast<double>(height);
  const double radius = 0.3 * static_cast<double>(std::min(width, height));
  const platform::DecodedPicture picture = fixtures::makePicture(
      width, height, false, [&](std::size_t x, std::size_t y, std::uint8_t* p) {
        const double d =
            std::hypot(static_cast<double>(x) + 0.5 - cx, static_cast<double>(y) + 0.5 - cy);
        p[0] = p[1] = p[2] =
            static_cast<std::uint8_t>(std::lround(255 * std::clamp(radius + 0.5 - d, 0.0, 1.0)));
      });

  platform::NetworkInput input;
  std::string error;
  ASSERT_TRUE(platform::makeNetworkInput(picture, &input, &error)) << error;
  const platform::WorkingSize size = input.size;
  std::vector<float> matte(static_cast<std::size_t>(size.width * size.height));
  for (std::size_t i = 0; i < matte.size(); ++i) matte[i] = (input.planes[i] * 256 + 128) / 255;

  const platform::InstanceLabels instances =
      platform::findInstances(matte.data(), size.width, size.height);
  ASSERT_EQ(instances.count, 1);
  const std::vector<std::uint8_t> nearest =
      platform::nearestRegionMap(instances.labels.data(), static_cast<std::size_t>(size.width),
                                 matte.data(), size.width, size.height);
  bool selected[256] = {false, true};
  const std::vector<float> weights = platform::selectionWeights(nearest, matte.data(), selected);
  const platform::PixelBufferRef out = fixtures::composeMasked(
      picture,
      platform::planMaskedPicture(platform::inputPixels(input).data(), weights.data(), size),
      &error);
  ASSERT_TRUE(out) << error;

  // Where the alpha crosses one half along the row and the column through the centre.
  const auto crossing = [&](bool horizontal, bool forward) {
    const double start = horizontal ? cx : cy;
    const std::size_t limit = horizontal ? width : height;
    auto i = static_cast<std::ptrdiff_t>(start);
    const auto a = [&](std::ptrdiff_t k) {
      return horizontal ? alphaAt(*out, static_cast<std::size_t>(k), static_cast<std::size_t>(cy))
                        : alphaAt(*out, static_cast<std::size_t>(cx), static_cast<std::size_t>(k));
    };
    const std::ptrdiff_t step = forward ? 1 : -1;
    while (i + step >= 0 && i + step < static_cast<std::ptrdiff_t>(limit) && a(i + step) >= 128)
      i += step;
    // Between the centres of pixels i and i + step, interpolated to the level 127.5.
    const double inside = a(i), outside = a(i + step);
    const double t = (inside - 127.5) / (inside - outside);
    return static_cast<double>(i) + 0.5 + static_cast<double>(step) * t;
  };
  const double left = crossing(true, false), right = crossing(true, true);
  const double top = crossing(false, false), bottom = crossing(false, true);
  // A tenth of a working pixel, in picture pixels, with a floor for the picture's own grid.
  const double tolerance =
      std::max(0.05, 0.1 * static_cast<double>(std::max(width, height)) / platform::kWorkingSide);
  EXPECT_NEAR((left + right) / 2, cx, tolerance);
  EXPECT_NEAR((top + bottom) / 2, cy, tolerance);
  EXPECT_NEAR((right - left) / 2, radius, 2 * tolerance);
  EXPECT_NEAR((bottom - top) / 2, radius, 2 * tolerance);
}

INSTANTIATE_TEST_SUITE_P(Sizes, CentredDiscTest,
                         ::testing::Values(std::pair<std::size_t, std::size_t>{451, 300},
                                           std::pair<std::size_t, std::size_t>{200, 150},
                                           std::pair<std::size_t, std::size_t>{1024, 1024},
                                           std::pair<std::size_t, std::size_t>{2000, 1500},
                                           std::pair<std::size_t, std::size_t>{4032, 3024},
                                           std::pair<std::size_t, std::size_t>{3000, 400}),
                         [](const auto& test) {
                           return std::to_string(test.param.first) + "x" +
                                  std::to_string(test.param.second);
                         });

}  // namespace
