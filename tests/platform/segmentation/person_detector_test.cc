// The person detector: against its own graph's outputs on TensorFlow.js for a stored picture
// (tests/data/net/README.md), and the load's refusal of files that are missing, damaged or not
// the detector. Its heads' decoding on heads made here is in pose_decoding_test.cc.

#include "platform/segmentation/person_detector.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "platform/segmentation/model_location.h"
#include "platform/segmentation/pose_decoding.h"
#include "support/needs_models.h"

namespace {

using platform::Detection;
using platform::kBodyPoints;

const std::string kNetData = TOVALEN_TEST_DATA "/net";

std::vector<float> readFloats(const std::string& path) {
  const std::vector<std::uint8_t> bytes = fixtures::readFile(path);
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

bool detectorInstalled() {
  const platform::InstalledFile g = platform::installedDetectorGraph();
  const platform::InstalledFile w = platform::installedDetectorWeights();
  return fixtures::readFile(g.path).size() == g.size && fixtures::readFile(w.path).size() == w.size;
}

std::unique_ptr<platform::PersonDetector> installedDetector() {
  std::string reason;
  auto detector = platform::PersonDetector::load(platform::installedDetectorGraph(),
                                                 platform::installedDetectorWeights(), &reason);
  EXPECT_TRUE(detector) << reason;
  return detector;
}

// The largest difference between `got` and `want` over channels [first, last) of planes of
// `plane` values.
double largestDifference(const std::vector<float>& got, const std::vector<float>& want,
                         std::size_t plane, std::size_t first, std::size_t last) {
  double worst = 0;
  for (std::size_t i = first * plane; i < last * plane; ++i)
    worst = std::max(worst, std::fabs(static_cast<double>(got[i]) - want[i]));
  return worst;
}

// The stored picture's heads and people against the graph's own on TensorFlow.js's CPU backend.
// Measured with the default plan on AVX-512: heads within 1.1e-6 (centre), 8e-5 (box size, up
// to 31 cells) and 3e-6 (box offset) of the reference, people within 3e-7 (boxes and keypoint
// places) and 4e-6 (scores). The bounds leave about ten times that for other instruction sets.
TEST(PersonDetector, MatchesItsGraphOnTensorFlowJs) {
  if (!detectorInstalled()) TOVALEN_SKIP_WITHOUT_MODELS(support::kFetchDetector);
  const vips::VImage image =
      vips::VImage::new_from_file((kNetData + "/astronauts-256x128.png").c_str());
  ASSERT_EQ(image.width(), 256);
  ASSERT_EQ(image.height(), 128);
  ASSERT_EQ(image.bands(), 3);
  const std::vector<std::uint8_t> rgb = fixtures::pixelsOf(image);
  const auto detector = installedDetector();
  ASSERT_TRUE(detector);

  std::vector<float> heads;
  std::string reason;
  ASSERT_TRUE(detector->heads(rgb.data(), 256, 128, &heads, &reason)) << reason;
  const std::size_t plane = 32 * 64;
  ASSERT_EQ(heads.size(), platform::kPoseHeads * plane);
  const std::vector<float> want = readFloats(kNetData + "/astronauts-256x128.heads.f32");
  ASSERT_EQ(want.size(), 5 * plane);
  EXPECT_LE(largestDifference(heads, want, plane, platform::kCentre, platform::kBoxSize), 1e-5);
  EXPECT_LE(largestDifference(heads, want, plane, platform::kBoxSize, platform::kBoxOffset), 1e-3);
  EXPECT_LE(largestDifference(heads, want, plane, platform::kBoxOffset, 5), 3e-5);

  std::vector<Detection> people;
  ASSERT_TRUE(detector->candidates(rgb.data(), 256, 128, &people, &reason)) << reason;
  ASSERT_EQ(people.size(), static_cast<std::size_t>(platform::kMaxPeople));
  const std::vector<float> graph = readFloats(kNetData + "/astronauts-256x128.people.f32");
  ASSERT_EQ(graph.size(), 6u * 56u);
  int found = 0;
  for (std::size_t p = 0; p < 6; ++p) {
    SCOPED_TRACE("candidate " + std::to_string(p));
    const float* g = graph.data() + 56 * p;
    const Detection& d = people[p];
    // The candidates that are people, in the graph's order; the others' scores near 0 may trade
    // places with the smallest rounding.
    if (g[55] < platform::kMinPersonScore) {
      EXPECT_LT(d.score, platform::kMinPersonScore);
      continue;
    }
    ++found;
    EXPECT_NEAR(d.score, g[55], 4e-5);
    EXPECT_NEAR(d.top, g[51], 3e-6);
    EXPECT_NEAR(d.left, g[52], 3e-6);
    EXPECT_NEAR(d.bottom, g[53], 3e-6);
    EXPECT_NEAR(d.right, g[54], 3e-6);
    ASSERT_EQ(d.keypoints.size(), kBodyPoints);
    for (std::size_t k = 0; k < kBodyPoints; ++k) {
      EXPECT_NEAR(d.keypoints[k].y, g[3 * k], 3e-6) << "keypoint " << k;
      EXPECT_NEAR(d.keypoints[k].x, g[3 * k + 1], 3e-6) << "keypoint " << k;
      EXPECT_NEAR(d.keypoints[k].score, g[3 * k + 2], 4e-5) << "keypoint " << k;
    }
  }
  // The two astronauts: the mirrored one on the right first, each box on its own half.
  ASSERT_EQ(found, 2);
  EXPECT_GT(people[0].left, 0.5f);
  EXPECT_LT(people[1].right, 0.5f);
}

// ---- the load

struct Copy {
  std::string path;
  std::vector<std::uint8_t> bytes;
};

platform::InstalledFile fileOf(const Copy& c) {
  const auto crc =
      static_cast<std::uint32_t>(crc32_z(crc32(0L, Z_NULL, 0), c.bytes.data(), c.bytes.size()));
  return {c.path.c_str(), c.bytes.size(), crc};
}

TEST(PersonDetector, LoadRefusesWhatIsNotTheDetector) {
  if (!detectorInstalled()) TOVALEN_SKIP_WITHOUT_MODELS(support::kFetchDetector);
  const std::vector<std::uint8_t> graph =
      fixtures::readFile(platform::installedDetectorGraph().path);
  const std::vector<std::uint8_t> weights =
      fixtures::readFile(platform::installedDetectorWeights().path);
  const std::string json(graph.begin(), graph.end());
  auto bytes = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> graph, weights;
    // The graph is not written; the weights are checked against the installed file's CRC
    // (else each copy against its own size and CRC, so that the reader sees it).
    bool missing, staleChecksum;
    const char* message;
  };
  std::vector<std::uint8_t> flipped = weights;
  flipped[flipped.size() / 2] ^= 0xff;
  std::string renamed = json;
  renamed.replace(renamed.find("\"_FusedConv2D\""), 14, "\"_FusedConv3D\"");
  // A brace too many, between two members of a node.
  const std::size_t member = json.find("\"op\"", json.size() / 3);
  const std::string unbalanced = json.substr(0, member) + "}" + json.substr(member);
  const Case cases[] = {
      {"a missing graph", graph, weights, true, false, "No such file or directory: "},
      {"flipped weights", graph, flipped, false, true, "its checksum does not match"},
      {"a graph cut short", bytes(json.substr(0, json.size() / 2)), weights, false, false,
       "not JSON, or is truncated"},
      {"a graph that is not JSON", bytes(unbalanced), weights, false, false, "not JSON"},
      {"an operator the runner does not know", bytes(renamed), weights, false, false,
       "operator _FusedConv3D is not supported"},
      {"weights cut short", graph,
       std::vector<std::uint8_t>(weights.begin(), weights.begin() + weights.size() / 2), false,
       false, "the weights file ends before it"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const fixtures::TempDir dir;
    const Copy g{dir.path("detector.json"), k.graph}, w{dir.path("detector.bin"), k.weights};
    if (!k.missing) fixtures::writeFile(g.path, g.bytes);
    fixtures::writeFile(w.path, w.bytes);
    platform::InstalledFile wf = fileOf(w);
    if (k.staleChecksum) wf.checksum = platform::installedDetectorWeights().checksum;
    std::string reason;
    EXPECT_FALSE(platform::PersonDetector::load(fileOf(g), wf, &reason));
    EXPECT_NE(reason.find(k.message), std::string::npos) << reason;
    EXPECT_EQ(reason.find('\n'), std::string::npos) << "one line: " << reason;
    // The message names the file.
    const std::string named = k.staleChecksum ? w.path : g.path;
    EXPECT_NE(reason.find(named), std::string::npos) << reason;
  }
}

}  // namespace
