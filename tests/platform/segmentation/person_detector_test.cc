// The person detector: against its own graph's outputs on TensorFlow.js for a stored picture
// (tests/data/net/README.md), its decoding on heads made here, and the load's refusal of files
// that are missing, damaged or not the detector.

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

// ---- decoding, on heads made here

// Heads of `h` × `w` cells, all 0 but what a case sets.
struct Heads {
  int h, w;
  std::vector<float> v;
  Heads(int height, int width)
      : h(height), w(width), v(static_cast<std::size_t>(platform::kPoseHeads * height * width)) {}
  float& at(int channel, int y, int x) {
    return v[static_cast<std::size_t>((channel * h + y) * w + x)];
  }
  // A centre at (y, x): its score, its box's size and its centre's offset.
  void centre(int y, int x, float score, float height, float width, float dy, float dx) {
    at(platform::kCentre, y, x) = score;
    at(platform::kBoxSize, y, x) = height;
    at(platform::kBoxSize + 1, y, x) = width;
    at(platform::kBoxOffset, y, x) = dy;
    at(platform::kBoxOffset + 1, y, x) = dx;
  }
  // Keypoint k regressed from the centre at (y, x) to cell (ky, kx).
  void regressed(int y, int x, std::size_t k, int ky, int kx) {
    const int c = platform::kKeypointRegression + 2 * static_cast<int>(k);
    at(c, y, x) = static_cast<float>(ky - y);
    at(c + 1, y, x) = static_cast<float>(kx - x);
  }
  // Keypoint k's heat at cell (y, x), and its offset there.
  void heat(std::size_t k, int y, int x, float score, float dy = 0, float dx = 0) {
    at(platform::kKeypointHeatmap + static_cast<int>(k), y, x) = score;
    const int c = platform::kKeypointOffset + 2 * static_cast<int>(k);
    at(c, y, x) = dy;
    at(c + 1, y, x) = dx;
  }
};

TEST(PoseDecoding, PeaksBoxesAndKeypoints) {
  Heads heads(16, 12);  // a 48 × 64 input
  // A at (4, 3); its neighbour (4, 4) is no peak; B and C tie, B first in row order.
  heads.centre(4, 3, 0.9f, 6, 4, 0.5f, -0.5f);
  heads.at(platform::kCentre, 4, 4) = 0.85f;
  heads.centre(11, 8, 0.6f, 10, 10, 0, 0);  // its box reaches past the map: clipped
  heads.centre(14, 1, 0.6f, 2, 2, 0, 0);
  // A's nose is regressed to (2, 1), where it is warm; a hotter spot outside A's box is not it.
  heads.regressed(4, 3, 0, 2, 1);
  heads.heat(0, 2, 1, 0.8f, 0.25f, 0.5f);
  heads.heat(0, 2, 10, 0.95f);
  // A's left eye, one cell off its regressed place: weighed by the distance.
  heads.regressed(4, 3, 1, 3, 2);
  heads.heat(1, 3, 3, 0.5f);

  const std::vector<Detection> people = platform::decodePoses(heads.v.data(), 16, 12);
  ASSERT_EQ(people.size(), static_cast<std::size_t>(platform::kMaxPeople));
  const Detection& a = people[0];
  // A's box: centre (4.5, 2.5) cells, 6 × 4 cells, in fractions of the 64 × 48 input.
  EXPECT_FLOAT_EQ(a.top, 1.5f / 16);
  EXPECT_FLOAT_EQ(a.left, 0.5f / 12);
  EXPECT_FLOAT_EQ(a.bottom, 7.5f / 16);
  EXPECT_FLOAT_EQ(a.right, 4.5f / 12);
  ASSERT_EQ(a.keypoints.size(), kBodyPoints);
  EXPECT_FLOAT_EQ(a.keypoints[0].y, 2.25f / 16);
  EXPECT_FLOAT_EQ(a.keypoints[0].x, 1.5f / 12);
  EXPECT_FLOAT_EQ(a.keypoints[0].score, 0.8f);
  const float eye = 0.5f * std::exp(-1.0f / (0.300048828125f * 12));
  EXPECT_NEAR(a.keypoints[1].score, eye, 1e-6);
  EXPECT_FLOAT_EQ(a.keypoints[1].x, 3.0f / 12);
  // The person's score: the centre's times the mean of the keypoint scores above 0.127.
  EXPECT_NEAR(a.score, 0.9f * (0.8f + eye) / 2, 1e-6);

  // B before C; B's box held to the map.
  const Detection& b = people[1];
  EXPECT_FLOAT_EQ(b.top, 6.0f / 16);
  EXPECT_FLOAT_EQ(b.left, 3.0f / 12);
  EXPECT_FLOAT_EQ(b.bottom, 1.0f);
  EXPECT_FLOAT_EQ(b.right, 1.0f);
  EXPECT_FLOAT_EQ(people[2].top, 13.0f / 16);
  // No keypoint warm inside B's box: scores 0, the person's 0.
  EXPECT_EQ(b.score, 0.0f);
  // The rest are cells that are no peaks, of score 0.
  for (std::size_t p = 3; p < people.size(); ++p) EXPECT_EQ(people[p].score, 0.0f);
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
