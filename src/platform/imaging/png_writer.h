// The PNG writer: 8-bit pictures written as PNG files (or into memory), their image data
// compressed in pieces side by side on the work pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// An 8-bit picture in memory: grey (1 channel), RGB (3) or RGBA (4) bytes per pixel; row y
// starts at pixels + y × bytesPerRow.
struct PixelRows {
  const std::uint8_t* pixels = nullptr;
  std::size_t bytesPerRow = 0;
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t channels = 4;
};

// A text the PNG keeps (a tEXt chunk): its keyword (1 to 79 printable Latin-1 characters, no
// blank at either end) and the text (Latin-1, no zero byte).
struct PngText {
  std::string keyword;
  std::string text;
};

// Writes `rows` to the open file `fd` as a PNG (8 bits per channel, grey, RGB or RGBA as `rows`
// holds, not interlaced, the "up" row filter, ISA-L's deflate at level 1 where it is built in,
// else zlib's level 1) that embeds `iccProfile` when it is not empty, and `texts` before the
// image data. The image data is compressed in pieces of a few megabytes side by side on the
// work pool and written in order, so that only a few pieces are held at once. False plus a
// one-line reason when a write fails.
bool writePng(int fd, const PixelRows& rows, const std::vector<std::uint8_t>& iccProfile,
              std::string* error, const std::vector<PngText>& texts = {});

// The same PNG, byte for byte, into memory: `bytes` holds the whole file on success.
bool encodePng(const PixelRows& rows, const std::vector<std::uint8_t>& iccProfile,
               std::vector<std::uint8_t>* bytes, std::string* error,
               const std::vector<PngText>& texts = {});

// Whether ISA-L is built in, and a switch (for tests) that makes the writer use zlib for the
// deflate and checksums even so; the decoded pixels are the same either way.
bool pngWriterHasIsal();
void setPngWriterZlibOnly(bool only);

}  // namespace platform
