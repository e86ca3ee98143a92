// The context images are drawn and written through: the options it is made with, the kinds of
// picture file it writes, and how each is written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/color_space.h"
#include "platform/error.h"
#include "platform/file_url.h"
#include "platform/geometry.h"
#include "platform/image.h"
#include "platform/pixel_buffer.h"

namespace platform {

struct ContextOptions {
  ColorSpaceRef workingColorSpace;
};

struct PNGOptions {};

// The kinds of picture file a context writes.
enum class ImageFileType { PNG, WebP, JPEG };

// How an image is written as a file.
struct ImageFileOptions {
  ImageFileType type = ImageFileType::PNG;
  // Laid over this sRGB colour (red, green, blue), the result opaque. JPEG, which has no alpha,
  // is always laid over a colour: white unless one is given.
  std::optional<std::array<std::uint8_t, 3>> background;
  // The image's alpha alone, as an 8-bit grey picture (PNG only).
  bool alphaOnly = false;
  // A line of text the file keeps about how it was made (a PNG's tEXt chunk, an XMP packet in
  // a WebP or JPEG), which imageFileRecord reads back; none when empty. Printable ASCII.
  std::string record;
};

// The record (ImageFileOptions::record) that the picture file at `url` keeps; none when it
// keeps none, or cannot be read. Only the file's header is read.
std::optional<std::string> imageFileRecord(const FileUrl& url);

// Renders images into memory and writes them as files.
class Context {
 public:
  explicit Context(const ContextOptions& options);

  // Fills `bitmap` (rows `rowBytes` apart, row 0 at the top of `bounds`) with the part of the
  // image inside `bounds`, as RGBA8 in the given colour space. Pixels outside the image are 0.
  void render(const Image& image, void* bitmap, std::ptrdiff_t rowBytes, const Rect& bounds,
              PixelFormat format, const ColorSpace* colorSpace) const;

  // Writes the image's extent as an 8-bit RGBA PNG marked as sRGB.
  bool writePNGRepresentationOfImage(const Image& image, const FileUrl& url, PixelFormat format,
                                     const ColorSpace* colorSpace, const PNGOptions& options,
                                     Error* error) const;

  // Writes the image's extent as the file `options` describe: a PNG (the one above; RGB when
  // laid over a colour, grey for the alpha alone, which carries no colour profile), a WebP
  // (the alpha lossless, the colour lossy at quality 90) or a JPEG (quality 90). WebP and JPEG
  // carry no colour profile: their readers take them as sRGB. Every file is complete before it
  // takes the place of the old one (files/output_file.h); an old one that is not empty and not
  // a file of that type (a photo named as the output by mistake) is refused and left as it is.
  bool writeImageFile(const Image& image, const FileUrl& url, const ImageFileOptions& options,
                      Error* error) const;

  // The same files' bytes in memory (`bytes` holds the whole file on success): the PNG of
  // writePNGRepresentationOfImage, and each file of writeImageFile (its record included),
  // byte for byte. Their reasons for a failure name no file.
  bool PNGRepresentationOfImage(const Image& image, PixelFormat format,
                                const ColorSpace* colorSpace, const PNGOptions& options,
                                std::vector<std::uint8_t>* bytes, Error* error) const;
  bool imageFileRepresentation(const Image& image, const ImageFileOptions& options,
                               std::vector<std::uint8_t>* bytes, Error* error) const;

 private:
  ContextOptions options_;
};

}  // namespace platform
