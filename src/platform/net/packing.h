#pragma once

// Buffers packed into one block of memory by their lifetimes: buffers in use at the same time
// get ranges of their own, the others may share. A buffer may be made of parts with lifetimes
// of their own (the channel slices of a joined tensor, written by their producers long before
// the join is read): the bytes of a part that is not yet, or no longer, in use serve others.

#include <cstddef>
#include <vector>

namespace platform::net {

struct BufferUse {
  std::size_t bytes = 0;
  int first = 0, last = -1;  // the first and last step using it; never used when last < first
  // When not empty, the buffer's ranges and when each is in use, instead of first and last for
  // all of it; ranges not covered by a part are never in use.
  struct Part {
    std::size_t offset = 0, bytes = 0;
    int first = 0, last = -1;
  };
  std::vector<Part> parts;
};

struct Packing {
  std::vector<std::size_t> offsets;  // per buffer
  std::size_t total = 0;             // the bytes the block must hold
};

// Places every buffer: the largest first, each at the lowest offset, a multiple of `alignment`,
// where none of its parts overlaps a part of one already placed in use at the same time. A
// buffer of no bytes, or never used, gets offset 0 and takes no room. Without parts every
// offset is a sum of sizes, so sizes in multiples of the alignment give the tightest packing.
Packing packBuffers(const std::vector<BufferUse>& buffers, std::size_t alignment = 64);

}  // namespace platform::net
