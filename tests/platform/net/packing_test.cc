// Packing buffers by their lifetimes: buffers in use at the same step never share a byte, and
// the block is no larger than all of them side by side and no smaller than what is live at
// the busiest step.

#include "platform/net/packing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace platform::net {
namespace {

bool used(const BufferUse& b) { return b.bytes > 0 && b.first <= b.last; }

// The bytes live at the busiest step.
std::size_t peak(const std::vector<BufferUse>& buffers) {
  int last = -1;
  for (const BufferUse& b : buffers)
    if (used(b)) last = std::max(last, b.last);
  std::size_t most = 0;
  for (int t = 0; t <= last; ++t) {
    std::size_t live = 0;
    for (const BufferUse& b : buffers)
      if (used(b) && b.first <= t && t <= b.last) live += b.bytes;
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
      if (!used(b) || a.last < b.first || b.last < a.first) continue;
      EXPECT_TRUE(p.offsets[i] + a.bytes <= p.offsets[j] || p.offsets[j] + b.bytes <= p.offsets[i])
          << "buffers " << i << " [" << p.offsets[i] << ", +" << a.bytes << ") and " << j << " ["
          << p.offsets[j] << ", +" << b.bytes << ") are live together and overlap";
    }
  }
  EXPECT_LE(p.total, sum);
  EXPECT_GE(p.total, peak(buffers));
}

TEST(Packing, HandMadeCases) {
  struct Case {
    const char* name;
    std::vector<BufferUse> buffers;
    std::size_t total;  // what the packing needs here: the busiest step's bytes
  };
  const Case cases[] = {
      {"nothing", {}, 0},
      {"one", {{192, 0, 0}}, 192},
      {"one after the other share", {{128, 0, 1}, {256, 2, 3}}, 256},
      {"at the same step apart", {{128, 0, 1}, {256, 1, 2}}, 384},
      {"a chain: every other one shares", {{64, 0, 1}, {64, 1, 2}, {64, 2, 3}, {64, 3, 4}}, 128},
      {"a small one in the gap a large one left",
       {{1024, 0, 9}, {512, 0, 2}, {512, 5, 9}, {256, 3, 4}},
       1536},
      {"unused and empty ones take no room",
       {{64, 0, 0}, {1 << 20, 1, 0}, {0, 0, 5}, {128, 0, 0}},
       192},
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
