// Pixel buffers: their padded rows and the base address that is there only while locked.

#include "platform/pixel_buffer.h"

#include <gtest/gtest.h>

namespace {

TEST(PixelBuffer, RowsArePaddedBeyondThePixelsToAMultipleOf64) {
  struct Case {
    std::size_t width;
    platform::PixelFormat format;
    std::size_t bytesPerRow;
  };
  // A row takes the next multiple of 64 strictly above its pixel bytes, so a width that already
  // fits exactly still gets padding: 64 one-byte pixels need 128, and 16 RGBA8 pixels, also 64
  // bytes, need 128. For 451 RGBA8 pixels, 1804 bytes go up to 1856.
  for (const Case& c : std::vector<Case>{{1, platform::PixelFormat::OneComponent8, 64},
                                         {63, platform::PixelFormat::OneComponent8, 64},
                                         {64, platform::PixelFormat::OneComponent8, 128},
                                         {1024, platform::PixelFormat::OneComponent8, 1088},
                                         {16, platform::PixelFormat::RGBA8, 128},
                                         {451, platform::PixelFormat::RGBA8, 1856}}) {
    const platform::PixelBuffer buffer(c.width, 3, c.format);
    EXPECT_EQ(buffer.bytesPerRow(), c.bytesPerRow) << c.width;
    EXPECT_EQ(buffer.row(2) - buffer.row(0), static_cast<std::ptrdiff_t>(2 * c.bytesPerRow));
    // The range covers the padding as well as the pixels, since a new buffer must be zero in both;
    // ASSERT ends the test at the first other byte instead of reporting thousands.
    for (std::size_t i = 0; i < 3 * c.bytesPerRow; ++i) ASSERT_EQ(buffer.data()[i], 0);
  }
}

TEST(PixelBuffer, TheBaseAddressIsThereOnlyWhileLocked) {
  platform::PixelBuffer buffer(4, 4, platform::PixelFormat::OneComponent8);
  EXPECT_EQ(platform::pixelBufferGetBaseAddress(&buffer), nullptr);
  // Zero means success for lock and unlock.
  EXPECT_EQ(platform::pixelBufferLockBaseAddress(&buffer, platform::kPixelBufferLockReadOnly), 0);
  EXPECT_EQ(platform::pixelBufferGetBaseAddress(&buffer), buffer.data());
  EXPECT_EQ(platform::pixelBufferGetWidth(&buffer), 4u);
  EXPECT_EQ(platform::pixelBufferGetHeight(&buffer), 4u);
  EXPECT_EQ(platform::pixelBufferGetBytesPerRow(&buffer), 64u);
  EXPECT_EQ(platform::pixelBufferUnlockBaseAddress(&buffer, platform::kPixelBufferLockReadOnly), 0);
  EXPECT_EQ(platform::pixelBufferGetBaseAddress(&buffer), nullptr);
  // The one lock was already released above, so a second unlock has nothing to match and must
  // return an error.
  EXPECT_NE(platform::pixelBufferUnlockBaseAddress(&buffer, platform::kPixelBufferLockReadOnly), 0);
  EXPECT_NE(platform::pixelBufferLockBaseAddress(nullptr, 0), 0);
}

}  // namespace
