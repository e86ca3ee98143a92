#include "platform/net/packing.h"

#include <algorithm>

namespace platform::net {
namespace {

// A range of the block in use from step `first` to `last`.
struct Taken {
  std::size_t begin, end;
  int first, last;
};

bool meet(int first, int last, const Taken& t) { return t.first <= last && first <= t.last; }

// The parts of a buffer, or the whole of it as one part.
std::vector<BufferUse::Part> partsOf(const BufferUse& b) {
  std::vector<BufferUse::Part> parts;
  for (const BufferUse::Part& p : b.parts)
    if (p.bytes > 0 && p.first <= p.last) parts.push_back(p);
  if (b.parts.empty() && b.first <= b.last) parts.push_back({0, b.bytes, b.first, b.last});
  return parts;
}

}  // namespace

Packing packBuffers(const std::vector<BufferUse>& buffers, std::size_t alignment) {
  if (alignment == 0) alignment = 1;
  Packing p;
  p.offsets.assign(buffers.size(), 0);
  std::vector<int> order;
  std::vector<std::vector<BufferUse::Part>> parts(buffers.size());
  for (int b = 0; b < static_cast<int>(buffers.size()); ++b) {
    if (buffers[b].bytes == 0) continue;
    parts[b] = partsOf(buffers[b]);
    if (!parts[b].empty()) order.push_back(b);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return buffers[a].bytes > buffers[b].bytes; });
  std::vector<Taken> taken;
  for (int b : order) {
    // What its parts must not overlap, by the lowest start of each range.
    std::vector<std::vector<const Taken*>> against(parts[b].size());
    for (std::size_t k = 0; k < parts[b].size(); ++k) {
      for (const Taken& t : taken)
        if (meet(parts[b][k].first, parts[b][k].last, t)) against[k].push_back(&t);
      std::sort(against[k].begin(), against[k].end(),
                [](const Taken* x, const Taken* y) { return x->begin < y->begin; });
    }
    // The lowest offset where every part fits between the ranges it must not overlap: each part
    // in turn moves the offset up past what it meets, until none moves it.
    std::size_t offset = 0;
    for (bool moved = true; moved;) {
      moved = false;
      for (std::size_t k = 0; k < parts[b].size(); ++k) {
        const BufferUse::Part& part = parts[b][k];
        for (const Taken* t : against[k]) {
          const std::size_t begin = offset + part.offset;
          if (begin + part.bytes <= t->begin) break;
          if (t->end <= begin) continue;
          offset = (t->end - part.offset + alignment - 1) / alignment * alignment;
          moved = true;
        }
      }
    }
    p.offsets[b] = offset;
    p.total = std::max(p.total, offset + buffers[b].bytes);
    for (const BufferUse::Part& part : parts[b])
      taken.push_back(
          {offset + part.offset, offset + part.offset + part.bytes, part.first, part.last});
  }
  return p;
}

}  // namespace platform::net
