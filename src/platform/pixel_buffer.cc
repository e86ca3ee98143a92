#include "platform/pixel_buffer.h"

#include <cstdlib>
#include <new>

namespace platform {
namespace {

std::size_t bytesPerPixel(PixelFormat format) { return format == PixelFormat::RGBA8 ? 4 : 1; }

// Rows are padded as platform pixel buffers are: to a multiple of 64 bytes, and always beyond
// the pixels, so that a reader that ignores bytesPerRow goes wrong at once.
std::size_t paddedRow(std::size_t width, PixelFormat format) {
  const std::size_t bytes = width * bytesPerPixel(format) + 1;
  return (bytes + 63) / 64 * 64;
}

}  // namespace

void PixelBuffer::FreeBlock::operator()(std::uint8_t* data) const { std::free(data); }

PixelBuffer::PixelBuffer(std::size_t width, std::size_t height, PixelFormat format)
    : width_(width), height_(height), bytesPerRow_(paddedRow(width, format)), format_(format) {
  // calloc: every byte 0, and large blocks come as untouched pages that cost nothing until used.
  data_.reset(
      static_cast<std::uint8_t*>(std::calloc(bytesPerRow_ * (height == 0 ? 1 : height), 1)));
  if (!data_) throw std::bad_alloc();
}

bool PixelBuffer::unlock() {
  if (locks_ == 0) return false;
  --locks_;
  return true;
}

int pixelBufferLockBaseAddress(PixelBuffer* buffer, std::uint64_t) {
  if (!buffer) return kPixelBufferInvalidArgument;
  buffer->lock();
  return 0;
}

int pixelBufferUnlockBaseAddress(PixelBuffer* buffer, std::uint64_t) {
  if (!buffer) return kPixelBufferInvalidArgument;
  return buffer->unlock() ? 0 : kPixelBufferNotLocked;
}

std::size_t pixelBufferGetWidth(const PixelBuffer* buffer) { return buffer ? buffer->width() : 0; }

std::size_t pixelBufferGetHeight(const PixelBuffer* buffer) {
  return buffer ? buffer->height() : 0;
}

std::size_t pixelBufferGetBytesPerRow(const PixelBuffer* buffer) {
  return buffer ? buffer->bytesPerRow() : 0;
}

void* pixelBufferGetBaseAddress(PixelBuffer* buffer) {
  return buffer && buffer->lockCount() > 0 ? buffer->data() : nullptr;
}

}  // namespace platform
