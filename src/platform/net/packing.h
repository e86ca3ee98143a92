#pragma once

// Buffers packed into one block of memory by their lifetimes: buffers in use at the same time
// get ranges of their own, the others may share.

#include <cstddef>
#include <vector>

namespace platform::net {

struct BufferUse {
  std::size_t bytes = 0;
  int first = 0, last = -1;  // the first and last step using it; never used when last < first
};

struct Packing {
  std::vector<std::size_t> offsets;  // per buffer
  std::size_t total = 0;             // the bytes the block must hold
};

// Places every buffer: the largest first, each at the lowest offset where it does not overlap
// the ones already placed whose lifetimes meet its own. A buffer of no bytes, or never used,
// gets offset 0 and takes no room. Every offset is a sum of sizes, so sizes in multiples of an
// alignment give aligned offsets.
Packing packBuffers(const std::vector<BufferUse>& buffers);

}  // namespace platform::net
