// The WebP and JPEG writers: a libvips picture saved by libvips' own savers to an open file or
// into memory, a record kept in an XMP packet; and that record read back from such a packet.
#pragma once

#include <vips/vips8>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class VipsSavedType { WebP, JPEG };

// Saves `picture` as a WebP (its alpha lossless, its colour at quality 90) or a JPEG (quality
// 90, optimised Huffman tables), keeping `record` in an XMP packet when it is not empty: into
// `bytes` (appended) when it is set, else to the open file `fd`. False plus a one-line reason
// (the system's, when a write failed) otherwise.
bool saveWithVips(const vips::VImage& picture, VipsSavedType type, const std::string& record,
                  int fd, std::vector<std::uint8_t>* bytes, std::string* why);

// The record that an XMP packet of saveWithVips keeps; none when it keeps none.
std::optional<std::string> recordOfXmpPacket(const std::string& packet);

}  // namespace platform
