#pragma once

// The CRC-32 (the one of zlib and gzip) by which the installed model files are checked before
// they are trusted. Computed by ISA-L's carry-less multiplication kernels where the build found
// the library (about 7 ms for the 88 MB model on one core of an AMD Zen 4, against 42-52 ms
// with zlib's table-driven loop), else by zlib; the same value either way.

#include <cstddef>
#include <cstdint>

namespace platform {

// The CRC-32 of `size` bytes from `data`.
std::uint32_t crc32Of(const unsigned char* data, std::size_t size);

// The CRC-32 of two pieces one after the other, from the first's CRC, the second's and its
// length.
std::uint32_t crc32Joined(std::uint32_t first, std::uint32_t second, std::size_t secondSize);

}  // namespace platform
