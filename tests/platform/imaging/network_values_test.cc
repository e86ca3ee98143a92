// The one normalisation of the network's input, both ways: every byte in and back, and filtered
// values rounded and clamped to bytes first.

#include "platform/imaging/network_values.h"

#include <gtest/gtest.h>

namespace {

TEST(NetworkValues, EveryByteGoesInAndComesBackAsItself) {
  for (int v = 0; v < 256; ++v) {
    const float in = platform::toNetworkValue(static_cast<float>(v));
    EXPECT_EQ(in, (static_cast<float>(v) - 128.0f) / 256.0f) << "value " << v;
    EXPECT_EQ(platform::fromNetworkValue(in), v) << "value " << v;
  }
}

TEST(NetworkValues, FilteredValuesAreRoundedAndClampedToBytesFirst) {
  struct Case {
    float filtered;
    int byte;
  };
  // A Lanczos filter overshoots below 0 and above 255 at hard edges.
  const Case cases[] = {{-7.3f, 0},     {0.49f, 0},    {127.5f, 128}, {128.5f, 128},
                        {200.51f, 201}, {255.4f, 255}, {300.0f, 255}};
  for (const Case& c : cases) {
    const float in = platform::toNetworkValue(c.filtered);
    EXPECT_EQ(in, (static_cast<float>(c.byte) - 128.0f) / 256.0f) << c.filtered;
    EXPECT_EQ(platform::fromNetworkValue(in), c.byte) << c.filtered;
  }
  // Values the network never saw still read back as bytes.
  EXPECT_EQ(platform::fromNetworkValue(-2.0f), 0);
  EXPECT_EQ(platform::fromNetworkValue(2.0f), 255);
}

}  // namespace
