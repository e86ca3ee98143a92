// The installed model against a matte stored in tests/data/net, against the mattes ONNX
// Runtime computed for two photos (where they are at hand), and the network's interface.

#include "platform/net/network.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <vips/vips8>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/cpu_features.h"
#include "platform/net/graph.h"
#include "platform/net/onnx_loader.h"
#include "platform/net/plan.h"
#include "platform/net/winograd/winograd.h"
#include "support/needs_models.h"

namespace platform::net {
namespace {

const std::string kModel = TOVALEN_MODEL_PATH;
const std::string kTestData = TOVALEN_NET_TEST_DATA;

// The photo as input planes: (value - 128) / 256, planar R, G, B.
bool readPhoto(const std::string& path, std::vector<float>* planes, int* h, int* w) {
  static const bool started = VIPS_INIT("net_test") == 0;
  if (!started) return false;
  VipsImage* raw = vips_image_new_from_file(path.c_str(), nullptr);
  if (!raw) return false;
  vips::VImage image(raw);
  if (image.format() != VIPS_FORMAT_UCHAR || image.bands() != 3) return false;
  std::size_t size = 0;
  auto* pixels = static_cast<unsigned char*>(vips_image_write_to_memory(image.get_image(), &size));
  if (!pixels) return false;
  *h = image.height();
  *w = image.width();
  const std::size_t plane = static_cast<std::size_t>(*h) * static_cast<std::size_t>(*w);
  planes->resize(3 * plane);
  for (std::size_t i = 0; i < plane && 3 * i + 2 < size; ++i)
    for (std::size_t c = 0; c < 3; ++c)
      (*planes)[c * plane + i] = (static_cast<float>(pixels[3 * i + c]) - 128.0f) / 256.0f;
  g_free(pixels);
  return true;
}

std::vector<float> readFloats(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

class InstalledModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::filesystem::exists(kModel)) return;
    std::string error;
    network_ = Network::load(kModel, &error).release();
    loadError_ = error;
  }
  static void TearDownTestSuite() {
    delete network_;
    network_ = nullptr;
  }
  void SetUp() override {
    if (!std::filesystem::exists(kModel)) TOVALEN_SKIP_WITHOUT_MODELS(support::kFetchModel);
    ASSERT_NE(network_, nullptr) << loadError_;
  }

  static Network* network_;
  static std::string loadError_;
};
Network* InstalledModel::network_ = nullptr;
std::string InstalledModel::loadError_;

// The largest and the mean difference a matte may have from the one it is compared with.
struct Bounds {
  double max, mean;
};
// From ONNX Runtime's mattes at full size. In single precision (the Winograd layers on the large
// maps in tiles of 6) the differences measured at most 5.0e-6 and 2.4e-7 on average
// (ref_1024x1024; 2.7e-6 and 1.2e-7 with tiles of 4 throughout), and the bounds leave twenty
// times that: 600 times inside the bfloat16 bounds. In bfloat16 (the default plan where the CPU
// has AVX-512 BF16) they measured at most 0.020 and 0.0009 on average (ref_1024x1024; 5e-5 on
// average at 672 x 1024), and the bounds leave three times that.
constexpr Bounds kFromOnnxRuntime{1e-4, 5e-6};
constexpr Bounds kBf16FromOnnxRuntime{0.06, 0.003};

// Compares a matte with a reference one.
void expectNearReference(const std::vector<float>& matte, const std::vector<float>& want,
                         const std::string& name, Bounds bounds = kFromOnnxRuntime) {
  ASSERT_EQ(matte.size(), want.size());
  double worst = 0, sum = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const double d = std::fabs(static_cast<double>(matte[i]) - want[i]);
    worst = std::max(worst, d);
    sum += d;
    ASSERT_TRUE(matte[i] >= 0.0f && matte[i] <= 1.0f) << "at " << i << ": " << matte[i];
  }
  const double mean = sum / static_cast<double>(want.size());
  ::testing::Test::RecordProperty(name + "_max", std::to_string(worst));
  ::testing::Test::RecordProperty(name + "_mean", std::to_string(mean));
  EXPECT_LE(worst, bounds.max);
  EXPECT_LE(mean, bounds.mean);
  std::printf("%s: largest difference %.3g, mean %.3g\n", name.c_str(), worst, mean);
}

// The matte the reference operators computed for a 96 × 96 photo (tests/data/net/README.md),
// against the default plan and others. The single-precision plans' differences from it measured
// at most 4.6e-6, and 7.4e-7 on average (the Winograd layers' tiles of 6 and of 4 alike); the
// bounds leave ten and seven times that. The bfloat16 plan
// (the default where the CPU has AVX-512 BF16) measured at most 0.028 and 0.0036 on average;
// its bounds leave about three times that.
TEST_F(InstalledModel, MatchesTheStoredMatte) {
  constexpr Bounds kFromStored{5e-5, 5e-6};
  constexpr Bounds kBf16FromStored{0.08, 0.01};
  std::vector<float> input;
  int h = 0, w = 0;
  ASSERT_TRUE(readPhoto(kTestData + "/coffee-96.png", &input, &h, &w));
  const std::vector<float> want = readFloats(kTestData + "/coffee-96.matte.f32");
  ASSERT_EQ(want.size(), static_cast<std::size_t>(h) * static_cast<std::size_t>(w));
  std::string error;
  auto graph = readOnnxFile(kModel, &error);
  ASSERT_TRUE(graph) << error;
  struct Case {
    const char* name;
    PlanSettings::Prefer prefer;
    int block;
    ConvAlgorithm conv;
    Precision precision;
    int tile = 0;  // PlanSettings::winogradTile
  };
  const ConvAlgorithm fast = PlanSettings{}.convAlgorithm;
  const Case cases[] = {
      {"default", PlanSettings::Prefer::kFast, 0, fast, PlanSettings{}.precision},
      {"single precision", PlanSettings::Prefer::kFast, 0, fast, Precision::kFloat32},
      {"blocks of 8", PlanSettings::Prefer::kFast, 8, fast, Precision::kFloat32},
      {"tiles of 4", PlanSettings::Prefer::kFast, 8, fast, Precision::kFloat32, 4},
      {"tiles of 6", PlanSettings::Prefer::kFast, 8, fast, Precision::kFloat32, 6},
      {"onednn direct", PlanSettings::Prefer::kFast, 0, ConvAlgorithm::kDirect,
       Precision::kFloat32},
      {"reference", PlanSettings::Prefer::kReference, 0, fast, Precision::kFloat32},
      {"bfloat16", PlanSettings::Prefer::kFast, 16, fast, Precision::kBfloat16},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.precision == Precision::kBfloat16 && !host::cpuFeatures().avx512Bf16) continue;
    PlanSettings settings;
    settings.prefer = k.prefer;
    settings.channelBlock = k.block;
    settings.convAlgorithm = k.conv;
    settings.precision = k.precision;
    settings.winogradTile = k.tile;
    auto plan = Plan::make(*graph, {1, 3, h, w}, settings, nullptr, &error);
    ASSERT_TRUE(plan) << error;
    std::vector<float> matte(want.size(), -1.0f);
    Workspace workspace;
    ASSERT_TRUE(plan->run(input.data(), matte.data(), &workspace, &error)) << error;
    const bool reduced = plan->precision() == Precision::kBfloat16;
    expectNearReference(matte, want, std::string("stored ") + k.name,
                        reduced ? kBf16FromStored : kFromStored);
  }
}

// ONNX Runtime's mattes live beside the repository, not in it: CMake defines
// TOVALEN_REFERENCE_DIR, and so builds these two tests, only when it finds them there when the
// build is configured. A clean clone has no such tests; where the mattes are, the tests run and
// must pass.
#ifdef TOVALEN_REFERENCE_DIR
const std::string kReferences = TOVALEN_REFERENCE_DIR;

TEST_F(InstalledModel, MatchesTheReferenceMattes) {
  for (const char* name : {"ref_1024x1024", "ref_672x1024", "ref_1024x1024"}) {
    SCOPED_TRACE(name);
    std::vector<float> input;
    int h = 0, w = 0;
    ASSERT_TRUE(readPhoto(kReferences + "/" + name + ".png", &input, &h, &w));
    const std::vector<float> want = readFloats(kReferences + "/" + name + ".matte.f32");
    ASSERT_EQ(want.size(), static_cast<std::size_t>(h) * static_cast<std::size_t>(w));
    std::vector<float> matte(want.size(), -1.0f);
    std::string error;
    ASSERT_TRUE(network_->run(input.data(), h, w, matte.data(), &error)) << error;
    expectNearReference(matte, want, name,
                        host::cpuFeatures().avx512Bf16 ? kBf16FromOnnxRuntime : kFromOnnxRuntime);
  }
}

// The network's single-precision plan takes the Winograd kernels for most convolutions (given
// AVX2); each way of choosing convolutions matches the reference, and so does the bfloat16 plan
// where the CPU has AVX-512 BF16.
TEST_F(InstalledModel, EveryConvolutionChoiceMatchesTheReference) {
  const std::string name = "ref_672x1024";
  std::vector<float> input;
  int h = 0, w = 0;
  ASSERT_TRUE(readPhoto(kReferences + "/" + name + ".png", &input, &h, &w));
  const std::vector<float> want = readFloats(kReferences + "/" + name + ".matte.f32");
  std::string error;
  auto graph = readOnnxFile(kModel, &error);
  ASSERT_TRUE(graph) << error;
  const bool kernels = winograd::isaSupported(winograd::Isa::kAvx2);
  struct Case {
    const char* name;
    ConvAlgorithm conv;
    bool winograd;  // with AVX2: most 3×3 layers and the head on the Winograd kernels
    Precision precision;
  };
  const Case cases[] = {
      {"default", PlanSettings{}.convAlgorithm, true, Precision::kFloat32},
      {"onednn winograd", ConvAlgorithm::kWinograd, false, Precision::kFloat32},
      {"onednn direct", ConvAlgorithm::kDirect, false, Precision::kFloat32},
      {"bfloat16", PlanSettings{}.convAlgorithm, false, Precision::kBfloat16},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const bool reduced = k.precision == Precision::kBfloat16;
    if (reduced && !host::cpuFeatures().avx512Bf16) continue;
    PlanSettings settings;
    settings.convAlgorithm = k.conv;
    settings.precision = k.precision;
    auto plan = Plan::make(*graph, {1, 3, h, w}, settings, nullptr, &error);
    ASSERT_TRUE(plan) << error;
    int convs = 0, winogradConvs = 0, heads = 0;
    for (const Plan::StepInfo& s : plan->steps()) {
      if (s.kind != OpKind::kConv) continue;
      ++convs;
      if (s.implementation.rfind("winograd f", 0) == 0) ++winogradConvs;
      if (s.implementation.rfind("winograd head", 0) == 0) ++heads;
    }
    if (k.winograd && kernels) {
      EXPECT_GE(winogradConvs, convs * 3 / 4) << "of " << convs;
      EXPECT_EQ(heads, 1);
    } else if (!reduced) {
      EXPECT_EQ(winogradConvs + heads, 0);
    }
    std::vector<float> matte(want.size(), -1.0f);
    Workspace workspace;
    ASSERT_TRUE(plan->run(input.data(), matte.data(), &workspace, &error)) << error;
    expectNearReference(matte, want, name + " " + k.name,
                        reduced ? kBf16FromOnnxRuntime : kFromOnnxRuntime);
  }
}
#endif  // TOVALEN_REFERENCE_DIR

// A single-precision plan on the Winograd kernels reads the model's float16 weights where they
// lie at every run, so the network keeps the model's bytes; a bfloat16 plan holds its weights in
// forms of its own and gives them back.
TEST_F(InstalledModel, KeepsTheModelsBytesWhileAPlanReadsThem) {
  std::ifstream file(kModel, std::ios::binary);
  const auto bytes = std::make_shared<const std::vector<char>>(std::istreambuf_iterator<char>(file),
                                                               std::istreambuf_iterator<char>());
  const bool inPlace = winograd::isaSupported(winograd::Isa::kAvx2) && host::cpuFeatures().f16c;
  for (Precision precision : {Precision::kFloat32, Precision::kBfloat16}) {
    if (precision == Precision::kBfloat16 && !host::cpuFeatures().avx512Bf16) continue;
    SCOPED_TRACE(precision == Precision::kFloat32 ? "single precision" : "bfloat16");
    setNetworkPrecision(precision);
    int released = 0;
    Network::Bytes model;
    model.owner = bytes;
    model.data = bytes->data();
    model.size = bytes->size();
    model.release = [&released] { ++released; };
    std::string error;
    auto network = Network::loadInPlace(std::move(model), &error);
    ASSERT_TRUE(network) << error;
    std::vector<float> input(3 * 64 * 96, 0.25f), matte(64 * 96, -1.0f);
    EXPECT_TRUE(network->run(input.data(), 64, 96, matte.data(), &error)) << error;
    EXPECT_TRUE(network->run(input.data(), 96, 64, matte.data(), &error)) << error;
    EXPECT_EQ(released, precision == Precision::kFloat32 && inPlace ? 0 : 2);
  }
  setNetworkPrecision(Precision::kAuto);
}

TEST_F(InstalledModel, RefusesSizesItCannotRun) {
  std::vector<float> input(3 * 64 * 96, 0.0f), matte(64 * 96);
  std::string error;
  EXPECT_FALSE(network_->run(input.data(), 64, 90, matte.data(), &error));
  EXPECT_NE(error.find("multiples of 32"), std::string::npos) << error;
  EXPECT_FALSE(network_->run(input.data(), 0, 96, matte.data(), &error));
  EXPECT_FALSE(network_->run(nullptr, 64, 96, matte.data(), &error));
  EXPECT_TRUE(network_->run(input.data(), 64, 96, matte.data(), &error)) << error;
}

TEST(Network, LoadErrorsSayWhy) {
  std::string error;
  EXPECT_FALSE(Network::load("/nonexistent/model.onnx", &error));
  EXPECT_NE(error.find("/nonexistent/model.onnx"), std::string::npos) << error;
  const std::string garbage(1000, '\x07');
  EXPECT_FALSE(Network::loadFromMemory(garbage.data(), garbage.size(), &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace platform::net
