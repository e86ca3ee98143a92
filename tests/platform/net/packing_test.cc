// Packing buffers by their lifetimes: buffers in use at the same step never share a byte (nor
// do the parts of buffers made of parts with lifetimes of their own), and the block is no larger
// than all of them side by side and no smaller than what is live at the busiest step.

#include "platform/net/packing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace platform::net {
namespace {

BufferUse whole(std::size_t bytes, int first, int last) {
  BufferUse b;
  b.bytes = bytes;
  b.first = first;
  b.last = last;
  return b;
}

// The ranges of a buffer in use and when: its parts, or the whole of it.
std::vector<BufferUse::Part> rangesOf(const BufferUse& b) {
  if (!b.parts.empty()) return b.parts;
  return {{0, b.bytes, b.first, b.last}};
}

bool used(const BufferUse& b) {
  if (b.bytes == 0) return false;
  for (const BufferUse::Part& r : rangesOf(b))
    if (r.bytes > 0 && r.first <= r.last) return true;
  return false;
}

// The bytes live at the busiest step.
std::size_t peak(const std::vector<BufferUse>& buffers) {
  int last = -1;
  for (const BufferUse& b : buffers)
    for (const BufferUse::Part& r : rangesOf(b)) last = std::max(last, r.last);
  std::size_t most = 0;
  for (int t = 0; t <= last; ++t) {
    std::size_t live = 0;
    for (const BufferUse& b : buffers)
      for (const BufferUse::Part& r : rangesOf(b))
        if (b.bytes > 0 && r.first <= t && t <= r.last) live += r.bytes;
    most = std::max(most, live);
  }
  return most;
}

void expectSound(const std::vector<BufferUse>& buffers, const Packing& p, const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_EQ(p.offsets.size(), buffers.size());
  std::size_t sum = 0;
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    const BufferUse& a = buffers[i];
    if (!used(a)) {
      EXPECT_EQ(p.offsets[i], 0u) << "unused buffer " << i;
      continue;
    }
    sum += a.bytes;
    EXPECT_LE(p.offsets[i] + a.bytes, p.total) << "buffer " << i;
    for (std::size_t j = i + 1; j < buffers.size(); ++j) {
      const BufferUse& b = buffers[j];
      if (!used(b)) continue;
      for (const BufferUse::Part& x : rangesOf(a)) {
        for (const BufferUse::Part& y : rangesOf(b)) {
          if (x.last < y.first || y.last < x.first || x.first > x.last || y.first > y.last)
            continue;
          const std::size_t xa = p.offsets[i] + x.offset, ya = p.offsets[j] + y.offset;
          EXPECT_TRUE(xa + x.bytes <= ya || ya + y.bytes <= xa)
              << "buffers " << i << " [" << xa << ", +" << x.bytes << ") and " << j << " [" << ya
              << ", +" << y.bytes << ") are live together and overlap";
        }
      }
    }
  }
  EXPECT_LE(p.total, sum);
  EXPECT_GE(p.total, peak(buffers));
}

// A buffer of two halves: the first in use from `firstHalf` to `read`, the second from
// `secondHalf` to `read`.
BufferUse joined(std::size_t bytes, std::size_t half, int secondHalf, int firstHalf, int read) {
  BufferUse b = whole(bytes, std::min(firstHalf, secondHalf), read);
  b.parts = {{0, half, firstHalf, read}, {half, bytes - half, secondHalf, read}};
  return b;
}

TEST(Packing, HandMadeCases) {
  struct Case {
    const char* name;
    std::vector<BufferUse> buffers;
    std::size_t total;  // what the packing needs here: the busiest step's bytes
  };
  const Case cases[] = {
      {"nothing", {}, 0},
      {"one", {whole(192, 0, 0)}, 192},
      {"one after the other share", {whole(128, 0, 1), whole(256, 2, 3)}, 256},
      {"at the same step apart", {whole(128, 0, 1), whole(256, 1, 2)}, 384},
      {"a chain: every other one shares",
       {whole(64, 0, 1), whole(64, 1, 2), whole(64, 2, 3), whole(64, 3, 4)},
       128},
      {"a small one in the gap a large one left",
       {whole(1024, 0, 9), whole(512, 0, 2), whole(512, 5, 9), whole(256, 3, 4)},
       1536},
      {"unused and empty ones take no room",
       {whole(64, 0, 0), whole(1 << 20, 1, 0), whole(0, 0, 5), whole(128, 0, 0)},
       192},
      // A joined tensor whose second half is written at step 0 and its first at step 6, both
      // read at 7: a buffer live from 1 to 5 takes the first half's bytes meanwhile.
      {"the part of a joined buffer not yet written serves another",
       {joined(1024, 512, 0, 6, 7), whole(512, 1, 5)},
       1024},
  };
  for (const Case& k : cases) {
    const Packing p = packBuffers(k.buffers);
    expectSound(k.buffers, p, k.name);
    EXPECT_EQ(p.total, k.total) << k.name;
  }
}

TEST(Packing, RandomLifetimes) {
  std::mt19937 random(20240611);
  for (int round = 0; round < 2000; ++round) {
    const int count = std::uniform_int_distribution<int>(1, 40)(random);
    const int steps = std::uniform_int_distribution<int>(1, 30)(random);
    std::vector<BufferUse> buffers;
    for (int i = 0; i < count; ++i) {
      BufferUse b;
      // Sizes in 64-byte units, as the plan gives them; now and then an empty one.
      b.bytes = 64 * std::uniform_int_distribution<std::size_t>(0, 1000)(random) *
                (random() % 16 == 0 ? 0 : 1);
      b.first = std::uniform_int_distribution<int>(0, steps - 1)(random);
      b.last = random() % 20 == 0 ? b.first - 1  // never used
                                  : std::uniform_int_distribution<int>(b.first, steps - 1)(random);
      // Now and then parts of their own: slices of 64-byte units, each in use for a while
      // within the buffer's lifetime, some never.
      if (b.bytes >= 128 && random() % 4 == 0) {
        for (std::size_t at = 0; at < b.bytes;) {
          const std::size_t size = std::min(
              b.bytes - at, 64 * std::uniform_int_distribution<std::size_t>(1, 200)(random));
          const int first = std::uniform_int_distribution<int>(0, steps - 1)(random);
          const int last = random() % 8 == 0
                               ? first - 1
                               : std::uniform_int_distribution<int>(first, steps - 1)(random);
          b.parts.push_back({at, size, first, last});
          at += size;
        }
      }
      buffers.push_back(b);
    }
    const Packing p = packBuffers(buffers);
    expectSound(buffers, p, "round " + std::to_string(round));
    for (std::size_t offset : p.offsets) EXPECT_EQ(offset % 64, 0u) << "round " << round;
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace platform::net
