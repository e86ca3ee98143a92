#pragma once

// Hostile inputs made at test time: pictures whose headers lie, truncated and damaged files,
// multi-page files. All of them are small on disk however large they claim to be.

#include <cstdint>
#include <string>

namespace hostile {

using Bytes = std::string;

Bytes readFile(const std::string& path);
void writeFile(const std::string& path, const Bytes& bytes);

// The sample photo encoded by libvips; `suffix` picks the format (".png", ".webp[lossless]").
Bytes encodedPhoto(const std::string& photo, const std::string& suffix);

// A grey PNG whose header declares width × height over a compressed stream of a few rows.
Bytes pngDeclaring(std::uint32_t width, std::uint32_t height);
// A real JPEG whose frame header is rewritten to width × height.
Bytes jpegDeclaring(std::uint16_t width, std::uint16_t height);
// A GIF whose logical screen and only frame are width × height, with one pixel of data.
Bytes gifDeclaring(std::uint16_t width, std::uint16_t height);
// A one-page grey TIFF whose directory declares width × height, with a single tiny strip.
Bytes tiffDeclaring(std::uint32_t width, std::uint32_t height);
// An animated WebP whose canvas is width × height, with one small frame.
Bytes webpDeclaring(std::uint32_t width, std::uint32_t height);

// A TIFF whose first page is the photo and which then holds `extraPages` pages of
// side × side RGB, all sharing one deflated strip: tiny on disk, huge if every page is decoded.
Bytes tiffWithHugePages(const std::string& photo, int extraPages, std::uint32_t side);
// The photo as a GIF followed by `extraFrames` one-pixel frames: every frame decoded would
// take frames × screen pixels.
Bytes gifWithManyFrames(const std::string& photo, int extraFrames);

// The bytes with the ones from offset `at` on inverted, `count` of them.
Bytes flipped(Bytes bytes, std::size_t at, std::size_t count);
// A PNG with one byte of its first IDAT data changed: the chunk's CRC no longer matches.
Bytes pngWithBadCrc(Bytes png);

// True when the file is a picture that libvips reads only with a loader it marks as unsafe
// for untrusted input (checked in this process, where nothing is blocked).
bool needsUntrustedLoader(const std::string& path, std::string* loader);

}  // namespace hostile
