/*
 * Computes the CRC-32 of a block, or joins those of two adjacent pieces.
 */
#include "platform/segmentation/checksum.h"

#include <zlib.h>

#if defined(TOVALEN_HAVE_ISAL)
#include <isa-l/crc.h>
#endif

namespace platform {

std::uint32_t crc32Of(const unsigned char* data, std::size_t size) {
#if defined(TOVALEN_HAVE_ISAL)
  return crc32_gzip_refl(0, data, size);
#else
  // The inner call yields zlib's starting value; crc32_z takes a size_t length, where crc32 takes
  // a uInt.
  return static_cast<std::uint32_t>(crc32_z(crc32(0L, Z_NULL, 0), data, size));
#endif
}

std::uint32_t crc32Joined(std::uint32_t first, std::uint32_t second, std::size_t secondSize) {
  return static_cast<std::uint32_t>(crc32_combine(first, second, static_cast<z_off_t>(secondSize)));
}

}  // namespace platform
