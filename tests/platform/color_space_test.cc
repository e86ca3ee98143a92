// Colour spaces by name: sRGB alone is known.

#include "platform/color_space.h"

#include <gtest/gtest.h>

namespace {

TEST(ColorSpace, OnlySRGBIsKnownByName) {
  const platform::ColorSpaceRef srgb =
      platform::colorSpaceCreateWithName(platform::kColorSpaceSRGB);
  ASSERT_TRUE(srgb);
  EXPECT_EQ(srgb->name(), platform::kColorSpaceSRGB);
  EXPECT_FALSE(platform::colorSpaceCreateWithName("kCGColorSpaceDisplayP3"));
  EXPECT_FALSE(platform::colorSpaceCreateWithName(nullptr));
}

}  // namespace
