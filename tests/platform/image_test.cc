// Images: a pixel buffer at the origin, cropped and moved (only translations are applied), and
// rendered through the context into a bitmap with row 0 at the top, a mask as grey.

#include "platform/image.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "platform/color_space.h"
#include "platform/context.h"

namespace {

using platform::Rect;

// A 4 × 3 picture whose pixel in buffer column x and row y (row 0 at the top) is (x, y, 7, 255).
platform::PixelBufferRef numbered() {
  auto buffer = std::make_shared<platform::PixelBuffer>(4, 3, platform::PixelFormat::RGBA8);
  for (std::size_t y = 0; y < 3; ++y) {
    for (std::size_t x = 0; x < 4; ++x) {
      // x stays below 4 and y below 3, so each coordinate is a single digit and a table cell can
      // name its pixel in two characters.
      std::uint8_t* p = buffer->row(y) + 4 * x;
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = 7;
      p[3] = 255;
    }
  }
  return buffer;
}

// One row of the render table. Rects count y upward from the bottom edge, while the bitmap lists
// rows downward: in a picture 3 high, the crop {1, 0, 2, 2} covers heights 0 to 2, which are
// buffer rows 1 and 2, hence "11 21" over "12 22".
struct RenderCase {
  const char* name;
  std::vector<Rect> crops;  // applied in order
  double tx, ty;            // then this translation
  Rect expectedExtent;
  // May reach past the extent, but its size must be whole and non-negative, as the test casts it
  // to the bitmap's dimensions.
  Rect bounds;                      // what is rendered
  std::vector<std::string> bitmap;  // rows from the top; "xy" names the buffer pixel, ".." is 0
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures
// instead of its raw bytes.
void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

// Expected values follow from intersecting the crops and then moving the result. For "crops meet",
// x runs from 2 to 3 and y from 1 to 3, giving {2, 1, 1, 2}: column 2 of buffer rows 0 and 1. A
// crop that misses the picture keeps its own origin with zero size.
std::vector<RenderCase> renderCases() {
  return {
      {"the whole picture",
       {},
       0,
       0,
       {0, 0, 4, 3},
       {0, 0, 4, 3},
       {"00 10 20 30", "01 11 21 31", "02 12 22 32"}},
      {"a crop counts from the bottom-left",
       {{1, 0, 2, 2}},
       0,
       0,
       {1, 0, 2, 2},
       {1, 0, 2, 2},
       {"11 21", "12 22"}},
      {"a crop moved to the origin",
       {{1, 1, 2, 2}},
       -1,
       -1,
       {0, 0, 2, 2},
       {0, 0, 2, 2},
       {"10 20", "11 21"}},
      {"crops meet", {{0, 0, 3, 3}, {2, 1, 5, 5}}, 0, 0, {2, 1, 1, 2}, {2, 1, 1, 2}, {"20", "21"}},
      {"outside the image is 0",
       {{3, 2, 1, 1}},
       0,
       0,
       {3, 2, 1, 1},
       {2, 1, 3, 3},
       {".. .. ..", ".. 30 ..", ".. .. .."}},
      {"a moved picture keeps its pixels",
       {},
       2,
       1,
       {2, 1, 4, 3},
       {2, 1, 4, 3},
       {"00 10 20 30", "01 11 21 31", "02 12 22 32"}},
      {"a crop beside the picture is empty",
       {{10, 10, 2, 2}},
       0,
       0,
       {10, 10, 0, 0},
       {10, 10, 2, 1},
       {".. .."}},
      {"a negative size spans the same rectangle",
       {{3, 3, -2, -2}},
       0,
       0,
       {1, 1, 2, 2},
       {1, 1, 2, 2},
       {"10 20", "11 21"}},
  };
}

class RenderTest : public ::testing::TestWithParam<RenderCase> {};

TEST_P(RenderTest, CropsMovesAndRendersWithRowZeroAtTheTop) {
  const RenderCase& c = GetParam();
  platform::Image image(numbered());
  // Crops are in the unmoved picture's coordinates, so they must come before the translation.
  for (const Rect& r : c.crops) image = image.imageByCroppingToRect(r);
  image = image.imageByApplyingTransform(platform::affineTransformMakeTranslation(c.tx, c.ty));
  const Rect e = image.extent();
  EXPECT_EQ(e.x, c.expectedExtent.x);
  EXPECT_EQ(e.y, c.expectedExtent.y);
  EXPECT_EQ(e.width, c.expectedExtent.width);
  EXPECT_EQ(e.height, c.expectedExtent.height);

  const auto width = static_cast<std::size_t>(c.bounds.width);
  const auto height = static_cast<std::size_t>(c.bounds.height);
  // Rows a little longer than the pixels: the slack must stay as it was.
  const std::size_t rowBytes = width * 4 + 8;
  // The 0xee fill differs from 0, so a ".." pixel passes only if render wrote zeros there, and a
  // write into the slack shows.
  std::vector<std::uint8_t> bitmap(rowBytes * height, 0xee);
  const platform::Context context(
      platform::ContextOptions{platform::colorSpaceCreateWithName(platform::kColorSpaceSRGB)});
  context.render(image, bitmap.data(), static_cast<std::ptrdiff_t>(rowBytes), c.bounds,
                 platform::PixelFormat::RGBA8,
                 platform::colorSpaceCreateWithName(platform::kColorSpaceSRGB).get());

  // Fatal, because the loop below indexes c.bitmap by row.
  ASSERT_EQ(c.bitmap.size(), height);
  for (std::size_t r = 0; r < height; ++r) {
    std::istringstream cells(c.bitmap[r]);
    std::string cell;
    for (std::size_t col = 0; col < width; ++col) {
      // Stops on a row with too few cells, which would otherwise compare against a stale cell.
      ASSERT_TRUE(cells >> cell);
      const std::uint8_t* p = bitmap.data() + r * rowBytes + 4 * col;
      std::vector<int> want = {0, 0, 0, 0};
      // "21" becomes {2, 1, 7, 255}; ".." keeps all four channels at 0, alpha included.
      if (cell != "..") want = {cell[0] - '0', cell[1] - '0', 7, 255};
      EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), want)
          << "row " << r << ", column " << col;
    }
    // For a width of 4 this checks bytes 16 to 23 of each row.
    for (std::size_t k = width * 4; k < rowBytes; ++k) {
      EXPECT_EQ(bitmap[r * rowBytes + k], 0xee) << "slack of row " << r;
    }
  }
}

// GoogleTest allows no spaces or hyphens in test names, and the case names contain both, so they
// pass through testName.
INSTANTIATE_TEST_SUITE_P(Images, RenderTest, ::testing::ValuesIn(renderCases()),
                         [](const auto& test) { return fixtures::testName(test.param.name); });

// Unequal sides make a swapped width and height show.
TEST(Image, HasTheBuffersSizeAtTheOrigin) {
  const platform::Image image(
      std::make_shared<platform::PixelBuffer>(7, 5, platform::PixelFormat::RGBA8));
  EXPECT_EQ(image.extent().x, 0);
  EXPECT_EQ(image.extent().y, 0);
  EXPECT_EQ(image.extent().width, 7);
  EXPECT_EQ(image.extent().height, 5);
}

// A scale yields an image with zero width and no buffer, not the original left unscaled.
TEST(Image, OnlyTranslationsAreApplied) {
  const platform::Image image(numbered());
  platform::AffineTransform scale;
  scale.a = 2;
  EXPECT_EQ(image.imageByApplyingTransform(scale).extent().width, 0);
  EXPECT_FALSE(image.imageByApplyingTransform(scale).buffer());
}

// Each mask byte is repeated in red, green and blue with alpha 255, so 3 becomes {3, 3, 3, 255}.
// The destination colour space is null here.
TEST(Render, AMaskShowsAsGrey) {
  auto mask = std::make_shared<platform::PixelBuffer>(2, 1, platform::PixelFormat::OneComponent8);
  mask->row(0)[0] = 3;
  mask->row(0)[1] = 200;
  // Two pixels of four bytes, matching the row stride of 8 with no slack.
  std::vector<std::uint8_t> bitmap(8, 0xee);
  const platform::Context context(platform::ContextOptions{});
  context.render(platform::Image(mask), bitmap.data(), 8, {0, 0, 2, 1},
                 platform::PixelFormat::RGBA8, nullptr);
  EXPECT_EQ(bitmap, (std::vector<std::uint8_t>{3, 3, 3, 255, 200, 200, 200, 255}));
}

}  // namespace
