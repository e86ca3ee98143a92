// The object detector: against its own graph's heads on TensorFlow.js for a stored picture
// (tests/data/net/README.md), the decoding of its heads on heads made here, and the load's
// refusal of files that are missing, damaged or not the detector.

#include "platform/segmentation/object_detector.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "platform/segmentation/model_location.h"
#include "platform/segmentation/object_decoding.h"
#include "support/needs_models.h"

namespace {

using platform::Detection;
using platform::kObjectHeadChannels;

const std::string kNetData = TOVALEN_TEST_DATA "/net";

bool detectorInstalled() {
  const platform::InstalledFile g = platform::installedObjectDetectorGraph();
  const platform::InstalledFile w = platform::installedObjectDetectorWeights();
  return fixtures::readFile(g.path).size() == g.size && fixtures::readFile(w.path).size() == w.size;
}

// One stride's heads (kObjectHeadChannels × n × n, NCHW) folded into the joined heads of
// `cells` × `cells` coarse cells as the runner gives them (object_decoding.h).
void fold(const float* level, int stride, int cells, int first, std::vector<float>* joined) {
  const int f = platform::kObjectCellPixels / stride, n = cells * f;
  const auto plane = static_cast<std::size_t>(cells * cells);
  for (int c = 0; c < kObjectHeadChannels; ++c)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        const auto channel = static_cast<std::size_t>(first + c * f * f + (y % f) * f + x % f);
        (*joined)[channel * plane + static_cast<std::size_t>((y / f) * cells + x / f)] =
            level[(static_cast<std::size_t>(c) * n + y) * n + x];
      }
}

// The stored picture's heads against the graph's own on TensorFlow.js's CPU backend, and the
// objects decoded from each. Measured with the default plan on AVX-512: within 2e-5 of the
// reference (logits up to 9.5); the bound leaves ten times that for other instruction sets.
TEST(ObjectDetector, MatchesItsGraphOnTensorFlowJs) {
  if (!detectorInstalled()) TOVALEN_SKIP_WITHOUT_MODELS(support::kFetchDetector);
  const vips::VImage image = vips::VImage::new_from_file((kNetData + "/two-cats-416.png").c_str());
  ASSERT_EQ(image.width(), 416);
  ASSERT_EQ(image.height(), 416);
  const std::vector<std::uint8_t> rgb = fixtures::pixelsOf(image);
  std::string reason;
  auto detector =
      platform::ObjectDetector::load(platform::installedObjectDetectorGraph(),
                                     platform::installedObjectDetectorWeights(), &reason);
  ASSERT_TRUE(detector) << reason;
  std::vector<float> heads;
  ASSERT_TRUE(detector->heads(rgb.data(), 416, 416, &heads, &reason)) << reason;
  ASSERT_EQ(heads.size(), static_cast<std::size_t>(platform::kObjectJoinedChannels * 13 * 13));

  const std::vector<std::uint8_t> bytes = fixtures::readFile(kNetData + "/two-cats-416.heads.f32");
  std::vector<float> levels(bytes.size() / sizeof(float));
  std::memcpy(levels.data(), bytes.data(), levels.size() * sizeof(float));
  ASSERT_EQ(levels.size(),
            static_cast<std::size_t>(kObjectHeadChannels * (52 * 52 + 26 * 26 + 169)));
  std::vector<float> want(heads.size());
  std::size_t at = 0;
  int first = 0;
  for (const int stride : platform::kObjectStrides) {
    const int n = 416 / stride, f = 32 / stride;
    fold(levels.data() + at, stride, 13, first, &want);
    at += static_cast<std::size_t>(kObjectHeadChannels * n * n);
    first += kObjectHeadChannels * f * f;
  }
  double worst = 0;
  for (std::size_t i = 0; i < heads.size(); ++i)
    worst = std::max(worst, std::fabs(static_cast<double>(heads[i]) - want[i]));
  EXPECT_LE(worst, 2e-4);

  // The same objects from both, the two cats among them.
  const std::vector<Detection> got = platform::decodeObjects(heads.data(), 13, 13, 0.2f);
  const std::vector<Detection> graph = platform::decodeObjects(want.data(), 13, 13, 0.2f);
  ASSERT_EQ(got.size(), graph.size());
  int cats = 0;
  for (std::size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ(got[k].category, graph[k].category) << k;
    EXPECT_NEAR(got[k].score, graph[k].score, 1e-4) << k;
    EXPECT_NEAR(got[k].left, graph[k].left, 1e-4) << k;
    EXPECT_NEAR(got[k].right, graph[k].right, 1e-4) << k;
    cats += got[k].category == 15 ? 1 : 0;
  }
  EXPECT_GE(cats, 1);
}

// Joined heads of `cells` × `cells` coarse cells, every logit very unlikely, and a way to set
// one cell of a stride: its class and the distances to the box's sides (in strides, as one
// sure bin each).
struct Heads {
  int cells;
  std::vector<float> values;
  explicit Heads(int n)
      : cells(n),
        values(static_cast<std::size_t>(platform::kObjectJoinedChannels * n * n), -20.0f) {}
  void set(int stride, int x, int y, int category, float logit, std::array<int, 4> bins) {
    const int f = platform::kObjectCellPixels / stride;
    int first = 0;
    for (const int s : platform::kObjectStrides) {
      if (s == stride) break;
      first += kObjectHeadChannels * (platform::kObjectCellPixels / s) *
               (platform::kObjectCellPixels / s);
    }
    const auto plane = static_cast<std::size_t>(cells * cells);
    const auto put = [&](int c, float v) {
      const auto channel = static_cast<std::size_t>(first + c * f * f + (y % f) * f + x % f);
      values[channel * plane + static_cast<std::size_t>((y / f) * cells + x / f)] = v;
    };
    put(category, logit);
    for (int side = 0; side < 4; ++side)
      put(platform::kObjectClasses + side * platform::kDistanceBins + bins[side], 20.0f);
  }
};

TEST(ObjectDecoding, BoxesClassesAndScoresOfTheLikeliestCells) {
  // A 64 × 64 input (2 × 2 coarse cells).
  Heads h(2);
  // A dog centred in stride 8's cell (3, 2), its box 2 strides left, 1 up, 3 right, 4 down.
  h.set(8, 3, 2, 16, 2.0f, {2, 1, 3, 4});
  // A cat at stride 16's cell (2, 2), and a weaker cat overlapping it at stride 8: one cat.
  h.set(16, 2, 2, 15, 1.0f, {2, 2, 1, 1});
  h.set(8, 5, 5, 15, 0.5f, {4, 4, 1, 1});
  // Something too unsure to count.
  h.set(16, 0, 0, 3, -1.0f, {0, 0, 1, 1});
  const std::vector<Detection> found = platform::decodeObjects(h.values.data(), 2, 2, 0.4f);
  ASSERT_EQ(found.size(), 2u);
  const Detection& dog = found[0];
  EXPECT_EQ(dog.category, 16);
  EXPECT_NEAR(dog.score, 1 / (1 + std::exp(-2.0)), 1e-6);
  // Centre (3.5 × 8, 2.5 × 8) = (28, 20).
  EXPECT_NEAR(dog.left, (28 - 16) / 64.0, 1e-5);
  EXPECT_NEAR(dog.top, (20 - 8) / 64.0, 1e-5);
  EXPECT_NEAR(dog.right, (28 + 24) / 64.0, 1e-5);
  EXPECT_NEAR(dog.bottom, (20 + 32) / 64.0, 1e-5);
  EXPECT_EQ(found[1].category, 15);
  // Centre (40, 40), two strides (16) left and up, one right and down.
  EXPECT_NEAR(found[1].left, 8 / 64.0, 1e-5);
  EXPECT_NEAR(found[1].top, 8 / 64.0, 1e-5);
  EXPECT_NEAR(found[1].right, 56 / 64.0, 1e-5);

  // Two cats apart, and the box of the pair of them: the pair is no cat of its own.
  Heads pair(4);
  pair.set(16, 2, 4, 15, 1.0f, {1, 1, 1, 1});
  pair.set(16, 5, 4, 15, 1.0f, {1, 1, 1, 1});
  pair.set(16, 4, 4, 15, 2.0f, {3, 1, 2, 1});
  const std::vector<Detection> cats = platform::decodeObjects(pair.values.data(), 4, 4, 0.4f);
  ASSERT_EQ(cats.size(), 2u);
  EXPECT_LT(cats[0].right, cats[1].left + 1e-6f);
  EXPECT_TRUE(platform::decodeObjects(nullptr, 4, 4, 0.4f).empty());
}

TEST(ObjectDetector, LoadRefusesWhatIsNotTheDetector) {
  if (!detectorInstalled()) TOVALEN_SKIP_WITHOUT_MODELS(support::kFetchDetector);
  const std::vector<std::uint8_t> graph =
      fixtures::readFile(platform::installedObjectDetectorGraph().path);
  std::vector<std::uint8_t> weights =
      fixtures::readFile(platform::installedObjectDetectorWeights().path);
  const auto crcOf = [](const std::vector<std::uint8_t>& b) {
    return static_cast<std::uint32_t>(crc32_z(crc32(0L, Z_NULL, 0), b.data(), b.size()));
  };
  const fixtures::TempDir dir;
  const std::string g = dir.path("objects.json"), w = dir.path("objects.bin");
  fixtures::writeFile(w, weights);
  std::string reason;
  // Missing.
  EXPECT_FALSE(platform::ObjectDetector::load({g.c_str(), graph.size(), crcOf(graph)},
                                              {w.c_str(), weights.size(), crcOf(weights)},
                                              &reason));
  EXPECT_EQ(reason, "No such file or directory: " + g);
  // Damaged: a flipped byte that the checksum finds.
  fixtures::writeFile(g, graph);
  weights[weights.size() / 2] ^= 0xff;
  fixtures::writeFile(w, weights);
  EXPECT_FALSE(platform::ObjectDetector::load(
      {g.c_str(), graph.size(), crcOf(graph)},
      {w.c_str(), weights.size(), platform::installedObjectDetectorWeights().checksum}, &reason));
  EXPECT_EQ(reason, "the detector file is damaged (its checksum does not match): " + w);
  // Another graph (the person detector's) with these weights: not the detector.
  const std::vector<std::uint8_t> other =
      fixtures::readFile(platform::installedDetectorGraph().path);
  fixtures::writeFile(g, other);
  EXPECT_FALSE(platform::ObjectDetector::load({g.c_str(), other.size(), crcOf(other)},
                                              {w.c_str(), weights.size(), crcOf(weights)},
                                              &reason));
  EXPECT_EQ(reason.rfind(g + ": ", 0), 0u) << reason;
  EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
}

}  // namespace
