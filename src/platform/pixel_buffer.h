// The pixel buffer, the block of padded rows of pixels that platform objects hand one another,
// a part of one (its rectangle of pixels), and its free functions: a buffer is locked while its
// base address is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {

enum class PixelFormat {
  OneComponent8,  // one unsigned byte per pixel
  RGBA8,          // red, green, blue, alpha; straight (not premultiplied) alpha
};

// A block of pixels with rows `bytesPerRow` apart. Rows are padded beyond width × bytes per
// pixel, as platform pixel buffers are, so a reader must always step by bytesPerRow.
class PixelBuffer {
 public:
  // Every byte 0. Throws std::bad_alloc when the memory cannot be had.
  PixelBuffer(std::size_t width, std::size_t height, PixelFormat format);
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }
  std::size_t bytesPerRow() const { return bytesPerRow_; }
  PixelFormat format() const { return format_; }
  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::uint8_t* row(std::size_t y) { return data_.get() + y * bytesPerRow_; }
  const std::uint8_t* row(std::size_t y) const { return data_.get() + y * bytesPerRow_; }

  int lockCount() const { return locks_; }
  void lock() { ++locks_; }
  bool unlock();

 private:
  std::size_t width_;
  std::size_t height_;
  std::size_t bytesPerRow_;
  PixelFormat format_;
  struct FreeBlock {
    void operator()(std::uint8_t* data) const;
  };
  std::unique_ptr<std::uint8_t[], FreeBlock> data_;
  int locks_ = 0;
};

using PixelBufferRef = std::shared_ptr<PixelBuffer>;

// A part of a buffer in its own pixels: `width` columns from column `x` and `height` rows from
// row `y`, row 0 the buffer's first (the top).
struct PixelRect {
  std::size_t x = 0;
  std::size_t y = 0;
  std::size_t width = 0;
  std::size_t height = 0;
};

constexpr std::uint64_t kPixelBufferLockReadOnly = 1;
// Results of lock and unlock other than 0.
constexpr int kPixelBufferInvalidArgument = -6661;
constexpr int kPixelBufferNotLocked = -6662;

// Free functions in the manner of the platform's pixel-buffer API. Lock and unlock return 0 on
// success; the base address is valid only while the buffer is locked (null when it is not).
int pixelBufferLockBaseAddress(PixelBuffer* buffer, std::uint64_t flags);
int pixelBufferUnlockBaseAddress(PixelBuffer* buffer, std::uint64_t flags);
std::size_t pixelBufferGetWidth(const PixelBuffer* buffer);
std::size_t pixelBufferGetHeight(const PixelBuffer* buffer);
std::size_t pixelBufferGetBytesPerRow(const PixelBuffer* buffer);
void* pixelBufferGetBaseAddress(PixelBuffer* buffer);

}  // namespace platform
