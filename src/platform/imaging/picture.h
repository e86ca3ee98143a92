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

// Why a picture was not decoded, beside the reason's text.
enum class DecodeFailure {
  Unreadable,   // missing, not a regular file, not a picture, damaged
  TooLarge,     // refused from its header: beyond kMaxPicturePixels or kMaxPictureSide
  OutOfMemory,  // the memory for its pixels could not be had
};

// Called with the picture's width and height as it will be decoded (upright, the EXIF
// orientation applied) once the header has passed every check, before the pixels are decoded (a
// caller may start other work then, or wait until there is memory for it; it must decode
// nothing itself, as the decode it is called from holds the process's turn to decode).
using PictureAccepted = std::function<void(std::uint64_t width, std::uint64_t height)>;

// The first page or frame of the picture file at `path`, decoded in full. The file must be a
// regular, non-empty file in a format that the imaging library reads and trusts. Null plus an
// reason (naming `path`) in `error` on failure, and its kind in `why` when given. `accepted`,
// when given, is called as PictureAccepted says.
//
// One picture is decoded at a time in the process (a second caller waits): the imaging
// library's error log and warnings, which tell a damaged picture from a whole one, are the
// whole process's.
std::unique_ptr<DecodedPicture> decodePictureFile(const std::string& path, std::string* error,
                                                  const PictureAccepted& accepted = nullptr,
                                                  DecodeFailure* why = nullptr);

// The same from encoded bytes in memory (`data` is only read during the call), with the same
// checks and the same reasons, which then name no file. A fuzzing harness may lower the pixel
// limit to keep each run small.
std::unique_ptr<DecodedPicture> decodePictureBuffer(const void* data, std::size_t size,
                                                    std::string* error,
                                                    const PictureAccepted& accepted = nullptr,
                                                    DecodeFailure* why = nullptr,
                                                    std::uint64_t maxPixels = kMaxPicturePixels);

}  // namespace platform
