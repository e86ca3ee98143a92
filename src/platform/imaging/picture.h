// The decoded picture: a picture file (or encoded bytes) read through the imaging library into
// upright sRGB RGBA8, refused from its header when it is too large.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// Pictures beyond these are refused from their header, before any pixel is decoded.
inline constexpr std::uint64_t kMaxPicturePixels = 250'000'000;
inline constexpr std::uint64_t kMaxPictureSide = 65535;

struct PictureMemoryDeleter {
  void operator()(std::uint8_t* pixels) const;
};

// A picture as a viewer shows it: EXIF orientation applied, sRGB, 8 bits per channel, RGBA with
// straight alpha, rows of exactly width × 4 bytes, row 0 at the top.
struct DecodedPicture {
  std::size_t width = 0;
  std::size_t height = 0;
  bool hasAlpha = false;  // false: every alpha byte is 255
  std::unique_ptr<std::uint8_t[], PictureMemoryDeleter> pixels;

  std::size_t bytesPerRow() const { return width * 4; }
  const std::uint8_t* row(std::size_t y) const { return pixels.get() + y * bytesPerRow(); }
};

// The first page or frame of the picture file at `path`, decoded in full. The file must be a
// regular, non-empty file in a format that the imaging library reads and trusts. Null plus an
// reason (naming `path`) in `error` on failure. `accepted`, when given, is called with the
// picture's width and height as it will be decoded (upright, the EXIF orientation applied) once
// the header has passed every check, before the pixels are decoded (a caller may start other
// work then, or wait until there is memory for it).
std::unique_ptr<DecodedPicture> decodePictureFile(
    const std::string& path, std::string* error,
    const std::function<void(std::uint64_t width, std::uint64_t height)>& accepted = nullptr);

// The same from encoded bytes in memory (`data` is only read during the call). A fuzzing
// harness may lower the pixel limit to keep each run small.
std::unique_ptr<DecodedPicture> decodePictureBuffer(const void* data, std::size_t size,
                                                    std::string* error,
                                                    std::uint64_t maxPixels = kMaxPicturePixels);

}  // namespace platform
