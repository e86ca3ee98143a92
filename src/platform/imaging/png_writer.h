#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// An 8-bit RGBA picture in memory: row y starts at pixels + y × bytesPerRow.
struct RGBARows {
  const std::uint8_t* pixels = nullptr;
  std::size_t bytesPerRow = 0;
  std::size_t width = 0;
  std::size_t height = 0;
};

// Writes `rows` to the open file `fd` as a PNG (8-bit RGBA, not interlaced, the "up" row filter,
// zlib level 1) that embeds `iccProfile`. The image data is compressed in pieces of a few
// megabytes side by side on the work pool and written in order, so that only
// a few pieces are held at once. False plus a one-line reason when a write fails.
bool writeRGBAPng(int fd, const RGBARows& rows, const std::vector<std::uint8_t>& iccProfile,
                  std::string* error);

}  // namespace platform
