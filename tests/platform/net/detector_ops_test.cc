// The operators the detectors' backbones brought to the runner, on tiny graphs against plain
// loops in double, every way a plan can run them: depthwise convolution (with the asymmetric
// padding of TensorFlow's SAME at stride 2, blocks that do not divide into the pool's pieces
// evenly, channels that fill no block), Clip, a Clip from 0 after a convolution fused into it
// as a bounded ReLU (ReLU6), and LeakyRelu.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <vector>

#include "oracle.h"
#include "platform/net/onnx_loader.h"

namespace platform::net::testing {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

struct DepthwiseCase {
  int64_t c, h, w, k, stride, dilation;
  std::array<int64_t, 4> pads;  // top, left, bottom, right
  bool bias;
  double reluMax;  // < 0: no ReLU
};

// Each output channel filters its own input channel; `pads` as ONNX orders them.
T depthwise(const T& x, const std::vector<float>& wt, const std::vector<float>& bias,
            const DepthwiseCase& k) {
  const int64_t extent = k.dilation * (k.k - 1) + 1;
  T y;
  y.c = x.c;
  y.h = (x.h + k.pads[0] + k.pads[2] - extent) / k.stride + 1;
  y.w = (x.w + k.pads[1] + k.pads[3] - extent) / k.stride + 1;
  for (int64_t c = 0; c < x.c; ++c)
    for (int64_t oy = 0; oy < y.h; ++oy)
      for (int64_t ox = 0; ox < y.w; ++ox) {
        double s = bias.empty() ? 0.0 : bias[c];
        for (int64_t i = 0; i < k.k; ++i)
          for (int64_t j = 0; j < k.k; ++j) {
            const int64_t iy = oy * k.stride - k.pads[0] + i * k.dilation;
            const int64_t ix = ox * k.stride - k.pads[1] + j * k.dilation;
            if (iy >= 0 && iy < x.h && ix >= 0 && ix < x.w)
              s += x.at(c, iy, ix) * wt[(c * k.k + i) * k.k + j];
          }
        if (k.reluMax >= 0) s = std::clamp(s, 0.0, k.reluMax);
        y.v.push_back(s);
      }
  return y;
}

T clipped(const T& x, double low, double high) {
  T y = x;
  for (double& v : y.v) v = std::clamp(v, low, high);
  return y;
}

// A depthwise Conv node, its output through a Clip(0, reluMax) or Relu node when asked.
void addDepthwise(ModelBuilder& b, const std::string& name, const std::string& in,
                  const std::string& out, const DepthwiseCase& k, const std::vector<float>& wt,
                  const std::vector<float>& bias) {
  b.weights(name + ".w", {k.c, 1, k.k, k.k}, wt);
  std::vector<std::string> inputs{in, name + ".w"};
  if (k.bias) {
    b.weights(name + ".b", {k.c}, bias);
    inputs.push_back(name + ".b");
  }
  const bool act = k.reluMax >= 0;
  auto& n = b.node("Conv", inputs, {act ? name + ".raw" : out}, name);
  ModelBuilder::set(n, "kernel_shape", {k.k, k.k});
  ModelBuilder::set(n, "strides", {k.stride, k.stride});
  ModelBuilder::set(n, "dilations", {k.dilation, k.dilation});
  ModelBuilder::set(n, "pads", {k.pads[0], k.pads[1], k.pads[2], k.pads[3]});
  ModelBuilder::set(n, "group", k.c);
  if (!act) return;
  if (k.reluMax == kInfinity) {
    b.node("Relu", {name + ".raw"}, {out}, name + ".relu");
  } else {
    b.weights(name + ".low", {}, {0.0f});
    b.weights(name + ".high", {}, {static_cast<float>(k.reluMax)});
    b.node("Clip", {name + ".raw", name + ".low", name + ".high"}, {out}, name + ".clip");
  }
}

TEST(DetectorOperators, DepthwiseConvolution) {
  const DepthwiseCase cases[] = {
      {48, 17, 12, 3, 1, 1, {1, 1, 1, 1}, true, 6},        // ReLU6, three blocks of 16
      {144, 16, 12, 3, 2, 1, {0, 0, 1, 1}, true, 6},       // TensorFlow's SAME at stride 2
      {24, 16, 12, 3, 1, 1, {1, 1, 1, 1}, false, -1},      // no bias; plain under blocks of 16
      {20, 9, 7, 5, 1, 1, {2, 2, 2, 2}, true, kInfinity},  // fills no block: plain only
      {16, 8, 8, 3, 1, 2, {2, 2, 2, 2}, true, 6},          // dilated
      {960, 4, 3, 3, 1, 1, {1, 1, 1, 1}, true, 0.5},       // a smaller last piece
      {40, 6, 6, 3, 2, 1, {1, 1, 1, 1}, true, 6},          // five blocks of 8
  };
  for (const DepthwiseCase& k : cases) {
    const std::string what = "depthwise " + std::to_string(k.c) + " channels " +
                             std::to_string(k.h) + "x" + std::to_string(k.w) + " k" +
                             std::to_string(k.k) + " stride " + std::to_string(k.stride);
    ModelBuilder b;
    b.input("x", {1, k.c, k.h, k.w});
    const auto wt = weightsFor(k.c, 1, k.k, 31);
    const auto bias = k.bias ? randomValues(k.c, 32) : std::vector<float>{};
    addDepthwise(b, "dw", "x", "y", k, wt, bias);
    b.output("y");
    const T x = make(k.c, k.h, k.w, randomValues(k.c * k.h * k.w, 33));
    expectAllWays(b, x, depthwise(x, wt, bias, k), 2e-5, what);

    // The fast plan runs it on oneDNN's depthwise kernels, the activation fused.
    const RunResult r =
        runModel(b.bytes(), {1, k.c, k.h, k.w}, std::vector<float>(x.v.begin(), x.v.end()),
                 PlanSettings::Prefer::kFast);
    for (const Plan::StepInfo& s : r.steps) {
      EXPECT_NE(s.kind, OpKind::kClip) << what << ": the Clip was not fused";
      EXPECT_NE(s.kind, OpKind::kRelu) << what << ": the Relu was not fused";
      if (s.kind == OpKind::kConv) {
        EXPECT_EQ(s.implementation.rfind("depthwise", 0), 0u) << what << ": " << s.implementation;
      }
    }
  }
}

// x → a (Conv) → m (Conv, ReLU6) → d (depthwise) → d + a: the Add is fused into the depthwise
// convolution, which adds into a's memory.
TEST(DetectorOperators, DepthwiseWithFusedSum) {
  ModelBuilder b;
  b.input("x", {1, 16, 10, 9});
  const auto wa = weightsFor(32, 16, 3, 40), wm = weightsFor(32, 32, 1, 41),
             ba = randomValues(32, 42), bm = randomValues(32, 43);
  addConv(b, "convA", "x", "a", 16, 32, wa, ba);
  addConv(b, "convM", "a", "m0", 32, 32, wm, bm, 1, 1, 1, 0);
  b.weights("zero", {}, {0.0f});
  b.weights("six", {}, {6.0f});
  b.node("Clip", {"m0", "zero", "six"}, {"m"}, "relu6");
  const DepthwiseCase k{32, 10, 9, 3, 1, 1, {1, 1, 1, 1}, true, -1};
  const auto wd = weightsFor(32, 1, 3, 44), bd = randomValues(32, 45);
  addDepthwise(b, "dw", "m", "d", k, wd, bd);
  b.node("Add", {"d", "a"}, {"y"}, "add");
  b.output("y");
  const T x = make(16, 10, 9, randomValues(16 * 10 * 9, 46));
  const T a = conv(x, wa, ba, 32, 3, 1, 1, 1, false);
  const T m = clipped(conv(a, wm, bm, 32, 1, 1, 1, 0, false), 0, 6);
  expectAllWays(b, x, add(depthwise(m, wd, bd, k), a), 2e-5, "depthwise + sum");
  const RunResult r =
      runModel(b.bytes(), {1, 16, 10, 9}, std::vector<float>(x.v.begin(), x.v.end()),
               PlanSettings::Prefer::kFast);
  EXPECT_FALSE(hasStep(r, OpKind::kAdd));
  EXPECT_FALSE(hasStep(r, OpKind::kClip));
}

// A Clip on its own: from the graph's input, with both bounds, one, or a lower bound other than
// 0 after a convolution (not a ReLU, so not fused).
TEST(DetectorOperators, Clip) {
  struct Case {
    const char* name;
    bool afterConv;
    const char* low;  // "" for none
    const char* high;
    double lowValue, highValue;
  };
  const Case cases[] = {
      {"both bounds", false, "low", "high", -0.5, 0.25},
      {"only an upper bound", false, "", "high", -kInfinity, 0.25},
      {"only a lower bound", false, "low", "", -0.5, kInfinity},
      {"after a convolution, from -0.5", true, "low", "high", -0.5, 0.25},
  };
  for (const Case& k : cases) {
    ModelBuilder b;
    b.input("x", {1, 16, 7, 5});
    const auto wt = weightsFor(16, 16, 3, 50), bias = randomValues(16, 51);
    if (k.afterConv) addConv(b, "conv", "x", "c", 16, 16, wt, bias);
    if (*k.low) b.weights("low", {}, {static_cast<float>(k.lowValue)});
    if (*k.high) b.weights("high", {}, {static_cast<float>(k.highValue)});
    b.node("Clip", {k.afterConv ? "c" : "x", k.low, k.high}, {"y"}, "clip");
    b.output("y");
    const T x = make(16, 7, 5, randomValues(16 * 7 * 5, 52));
    const T in = k.afterConv ? conv(x, wt, bias, 16, 3, 1, 1, 1, false) : x;
    expectAllWays(b, x, clipped(in, k.lowValue, k.highValue), 2e-5, k.name);
    const RunResult r =
        runModel(b.bytes(), {1, 16, 7, 5}, std::vector<float>(x.v.begin(), x.v.end()),
                 PlanSettings::Prefer::kFast);
    EXPECT_TRUE(hasStep(r, OpKind::kClip)) << k.name;
  }
}

// LeakyRelu from the graph's input and after a convolution, with its slope given and by default
// (ONNX's 0.01); a slope that is no number is refused.
TEST(DetectorOperators, LeakyRelu) {
  struct Case {
    const char* name;
    bool afterConv;
    float alpha;  // < 0: not given
  };
  for (const Case& k :
       {Case{"from the input", false, 0.1f}, Case{"after a convolution", true, 0.1f},
        Case{"the default slope", true, -1.0f}}) {
    ModelBuilder b;
    b.input("x", {1, 16, 7, 5});
    const auto wt = weightsFor(16, 16, 3, 70), bias = randomValues(16, 71);
    if (k.afterConv) addConv(b, "conv", "x", "c", 16, 16, wt, bias);
    auto& n = b.node("LeakyRelu", {k.afterConv ? "c" : "x"}, {"y"}, "leaky");
    if (k.alpha >= 0) ModelBuilder::set(n, "alpha", k.alpha);
    b.output("y");
    const T x = make(16, 7, 5, randomValues(16 * 7 * 5, 72));
    T want = k.afterConv ? conv(x, wt, bias, 16, 3, 1, 1, 1, false) : x;
    const double slope = k.alpha >= 0 ? k.alpha : 0.01;
    for (double& v : want.v) v = v > 0 ? v : slope * v;
    expectAllWays(b, x, want, 2e-5, k.name);
  }
  ModelBuilder b;
  b.input("x", {1, 16, 7, 5});
  auto& n = b.node("LeakyRelu", {"x"}, {"y"}, "leaky");
  ModelBuilder::set(n, "alpha", std::numeric_limits<float>::quiet_NaN());
  b.output("y");
  const std::string bytes = b.bytes();
  std::string error;
  EXPECT_FALSE(readOnnx(bytes.data(), bytes.size(), &error));
  EXPECT_NE(error.find("alpha is not a finite number"), std::string::npos) << error;
}

// The loader and the shapes refuse what these operators cannot mean.
TEST(DetectorOperators, RefusedShapes) {
  struct Case {
    const char* name;
    int64_t group, weightChannels;
    const char* high;
    const char* message;
  };
  const Case cases[] = {
      {"groups that do not divide the channels", 3, 5, "high", "channels"},
      {"weights of the wrong width", 16, 2, "high", "channels"},
      {"a Clip bound that is not constant", 1, 16, "x", "constant"},
      {"bounds the wrong way round", 1, 16, "minus", "above"},
  };
  for (const Case& k : cases) {
    ModelBuilder b;
    b.input("x", {1, 16, 6, 6});
    b.weights("w", {16, k.weightChannels, 1, 1}, randomValues(16 * k.weightChannels, 60));
    auto& n = b.node("Conv", {"x", "w"}, {"c"}, "conv");
    ModelBuilder::set(n, "group", k.group);
    b.weights("low", {}, {0.0f});
    b.weights("high", {}, {6.0f});
    b.weights("minus", {}, {-1.0f});
    b.node("Clip", {"c", "low", k.high}, {"y"}, "clip");
    b.output("y");
    const std::string bytes = b.bytes();
    std::string error;
    auto graph = readOnnx(bytes.data(), bytes.size(), &error);
    ASSERT_TRUE(graph) << k.name << ": " << error;
    EXPECT_FALSE(Plan::make(*graph, {1, 16, 6, 6}, PlanSettings{}, nullptr, &error)) << k.name;
    EXPECT_NE(error.find(k.message), std::string::npos) << k.name << ": " << error;
  }
}

}  // namespace
}  // namespace platform::net::testing
