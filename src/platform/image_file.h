// The picture files a cut-out is written as (PNG, WebP, JPEG): the kinds, the options, the
// write of a part of a pixel buffer to a file or into memory (the PNG writer's, or libvips'
// savers: imaging/png_writer.h, imaging/vips_writer.h), and the record a file keeps.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/file_url.h"
#include "platform/pixel_buffer.h"

namespace platform {

// The kinds of picture file written.
enum class ImageFileType { PNG, WebP, JPEG };

// How a picture is written as a file.
struct ImageFileOptions {
  ImageFileType type = ImageFileType::PNG;
  // Laid over this sRGB colour (red, green, blue), the result opaque. JPEG, which has no alpha,
  // is always laid over a colour: white unless one is given.
  std::optional<std::array<std::uint8_t, 3>> background;
  // The picture's alpha alone, as an 8-bit grey picture (PNG only).
  bool alphaOnly = false;
  // A line of text the file keeps about how it was made (a PNG's tEXt chunk, an XMP packet in
  // a WebP or JPEG), which imageFileRecord reads back; none when empty. Printable ASCII.
  std::string record;
};

// Writes the part `part` of the RGBA8 buffer `picture` (the part within the buffer: an empty
// one is refused) as the file `options` describe: a PNG (8-bit RGBA marked as sRGB; RGB when
// laid over a colour, grey for the alpha alone, which carries no colour profile), a WebP (the
// alpha lossless, the colour lossy at quality 90) or a JPEG (quality 90). WebP and JPEG carry
// no colour profile: their readers take them as sRGB. Every file is complete before it takes
// the place of the old one (files/output_file.h); an old one that is not empty and not a file
// of that type (a photo named as the output by mistake) is refused and left as it is. False
// plus the error on failure.
bool writeImageFile(const PixelBuffer& picture, const PixelRect& part, const FileUrl& url,
                    const ImageFileOptions& options, Error* error);

// The same file's bytes in memory (`bytes` holds the whole file on success), byte for byte,
// its record included. Its reasons for a failure name no file.
bool imageFileRepresentation(const PixelBuffer& picture, const PixelRect& part,
                             const ImageFileOptions& options, std::vector<std::uint8_t>* bytes,
                             Error* error);

// The record (ImageFileOptions::record) that the picture file at `url` keeps; none when it
// keeps none, or cannot be read. Only the file's header is read.
std::optional<std::string> imageFileRecord(const FileUrl& url);

}  // namespace platform
