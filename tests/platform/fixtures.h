#pragma once

#include <vips/vips8>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/imaging/masked_image.h"
#include "platform/imaging/picture.h"
#include "platform/pixel_buffer.h"
#include "support/temp_dir.h"

namespace fixtures {

// A test picture under tests/data/platform.
std::string dataPath(const std::string& name);

// A directory of its own for one test, removed with everything in it at the end.
using TempDir = support::TempDir;

// The cat photo as libvips reads it: 451 × 300, 8-bit sRGB, no alpha.
vips::VImage cat();

// Pixels of a libvips image (uchar), row-major, all bands.
std::vector<std::uint8_t> pixelsOf(const vips::VImage& image);

// The mean absolute difference, per byte, between a decoded picture and an 8-bit RGB or RGBA
// libvips image of the same size; RGB only unless `withAlpha`.
double meanDifference(const platform::DecodedPicture& picture, const vips::VImage& expected,
                      bool withAlpha = false);

// A picture made in memory, one RGBA pixel at a time.
platform::DecodedPicture makePicture(
    std::size_t width, std::size_t height, bool hasAlpha,
    const std::function<void(std::size_t x, std::size_t y, std::uint8_t* rgba)>& pixel);

// A box of a matte drawn for a test, filled with one value.
struct Box {
  int x, y, w, h;
  float value;
};

// A matte of width × height at 0, with each box drawn over it in turn.
std::vector<float> matteOf(int width, int height, const std::vector<Box>& boxes);

// A disc of radius 30 about the middle of a 96 × 96 working grid that the network is sure of only
// in its middle (0.95 within 8) and unsure of elsewhere (0.65, as a cat's chest), with a soft
// edge over 3 pixels: its matte at working pixel (x, y).
float unsureDisc(int x, int y);

// A case's name as a test name: letters and digits, the rest as '_'.
std::string testName(const char* name);

// Runs `body` with file descriptor `fd` sent to a file, and returns what arrived there.
std::string capture(int fd, const std::function<void()>& body);

void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> readFile(const std::string& path);

// The masked picture of `plan` over `picture` in a pixel buffer of its own; null plus the reason
// when it cannot be made.
platform::PixelBufferRef composeMasked(const platform::DecodedPicture& picture,
                                       const platform::MaskedPicturePlan& plan, std::string* error);

}  // namespace fixtures
