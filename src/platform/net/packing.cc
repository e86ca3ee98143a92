/*
 * Packs greedily: buffers go from largest to smallest, and each scans the placed ones it shares a
 * step with, by rising offset, for the first gap that holds it.
 */
#include "platform/net/packing.h"

#include <algorithm>

namespace platform::net {

Packing packBuffers(const std::vector<BufferUse>& buffers) {
  Packing p;
  p.offsets.assign(buffers.size(), 0);
  std::vector<int> order;
  for (int b = 0; b < static_cast<int>(buffers.size()); ++b)
    if (buffers[b].bytes > 0 && buffers[b].first <= buffers[b].last) order.push_back(b);
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return buffers[a].bytes > buffers[b].bytes; });
  std::vector<int> placed;
  for (int b : order) {
    const BufferUse& buf = buffers[b];
    std::vector<int> overlapping;
    for (int q : placed) {
      const BufferUse& o = buffers[q];
      if (o.first <= buf.last && buf.first <= o.last) overlapping.push_back(q);
    }
    std::sort(overlapping.begin(), overlapping.end(),
              [&](int a, int c) { return p.offsets[a] < p.offsets[c]; });
    std::size_t offset = 0;
    for (int q : overlapping) {
      // With neighbours of 100 bytes at 0 and 80 at 160, a 60-byte buffer skips the first and
      // stops at 100, as 100 + 60 <= 160.
      if (offset + buf.bytes <= p.offsets[q]) break;
      // Needs max() because neighbours may overlap one another, so one can end below the offset
      // already reached.
      offset = std::max(offset, p.offsets[q] + buffers[q].bytes);
    }
    p.offsets[b] = offset;
    p.total = std::max(p.total, offset + buf.bytes);
    placed.push_back(b);
  }
  return p;
}

}  // namespace platform::net
