// The model files' checksum: zlib's CRC-32, whichever library computes it.

#include "platform/segmentation/checksum.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

namespace {

// The model files' checksum is zlib's CRC-32 whichever library computes it: on every length
// (the vector kernels' tails included) and alignment, and joined from pieces as the model's
// check joins them.
TEST(Checksum, IsZlibsCrc32WholeAndJoinedFromPieces) {
  std::vector<unsigned char> bytes(3 * 1024 * 1024 + 77);
  std::uint32_t seed = 5;
  for (unsigned char& b : bytes) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<unsigned char>(seed >> 24);
  }
  for (const std::size_t offset : {0u, 1u, 13u}) {
    for (const std::size_t size :
         {0u, 1u, 3u, 15u, 16u, 63u, 64u, 65u, 255u, 4096u, 100003u, 3u * 1024u * 1024u}) {
      const unsigned char* p = bytes.data() + offset;
      const auto zlib = static_cast<std::uint32_t>(crc32_z(crc32(0L, Z_NULL, 0), p, size));
      EXPECT_EQ(platform::crc32Of(p, size), zlib) << "offset " << offset << ", size " << size;
      const std::size_t half = size / 3;
      EXPECT_EQ(platform::crc32Joined(platform::crc32Of(p, half),
                                      platform::crc32Of(p + half, size - half), size - half),
                zlib)
          << "offset " << offset << ", size " << size << " in two pieces";
    }
  }
}

}  // namespace
