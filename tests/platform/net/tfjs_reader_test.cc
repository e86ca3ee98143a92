// Reading TensorFlow.js graph models: a small graph of every operator the reader takes, built
// here, against TensorFlow's meaning computed in NHWC by plain loops (SAME padding at a stride,
// depthwise filters, fused activations, half-pixel resizing, the input's normalisation), run
// every way a plan runs it; and what is malformed or not supported, refused with a message that
// says what. The operators of a graph converted from another framework (NCHW and the transposes
// around each convolution, pads, Conv2D with a bias added after it, pooling, joins, LeakyRelu,
// resizing to a constant size) are checked on the object detector's own graph against
// TensorFlow.js (segmentation/object_detector_test.cc).

#include "platform/net/tfjs_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model_builder.h"
#include "platform/net/plan.h"

namespace platform::net::testing {
namespace {

using Json = nlohmann::json;

// ---- a model in TensorFlow.js's format

std::string base64(const std::string& bytes) {
  // Index 0 to 63 gives the character for six bits, so the order of the letters is the encoding
  // itself.
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each round turns up to three bytes into four characters. "NHWC" takes two: "NHW" fills the
  // first, and "C" alone leaves n = 1 and comes out as "Qw==".
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k)
      v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    // n bytes need n + 1 characters; the rest of the four is '='. The shifts are 18, 12, 6 and 0,
    // highest bits first.
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[v >> (18 - 6 * k) & 63] : '=';
  }
  return out;
}

// Collects a graph and its weights as the tests describe them. nodes become the topology, weights
// the manifest and bin the bytes. The manifest holds no offsets, so its entries and the bytes must
// be added in the same order, which floats and ints32 do together.
struct TfjsBuilder {
  Json nodes = Json::array();
  Json weights = Json::array();
  std::string bin;

  // Appends a node and returns a reference into the array, for the caller to set attributes on.
  // The next call may move the array's elements, so finish with one node before adding another. A
  // node without inputs gets no "input" key at all.
  Json& node(const std::string& name, const std::string& op, std::vector<std::string> inputs) {
    Json n = {{"name", name}, {"op", op}, {"attr", Json::object()}};
    if (!inputs.empty()) n["input"] = inputs;
    nodes.push_back(n);
    return nodes.back();
  }
  // String attributes are bytes fields in the protobuf message, and its JSON form writes those in
  // base64: a padding of "SAME" is stored encoded, not as plain text.
  static void text(Json& n, const char* key, const std::string& v) {
    n["attr"][key] = {{"s", base64(v)}};
  }
  static void ints(Json& n, const char* key, const std::vector<int64_t>& v) {
    Json list = Json::array();
    // The JSON form of protobuf writes 64-bit integers as strings, so a stride of 2 goes in as
    // "2".
    for (int64_t x : v) list.push_back(std::to_string(x));
    n["attr"][key] = {{"list", {{"i", list}}}};
  }
  // A list of strings, each encoded on its own; fused_ops is written this way.
  static void texts(Json& n, const char* key, const std::vector<std::string>& v) {
    Json list = Json::array();
    for (const std::string& x : v) list.push_back(base64(x));
    n["attr"][key] = {{"list", {{"s", list}}}};
  }
  static void boolean(Json& n, const char* key, bool v) { n["attr"][key] = {{"b", v}}; }

  // A Const node and its weights: float32, or float16 where `half` (values rounded to it).
  void floats(const std::string& name, const std::vector<int64_t>& shape,
              const std::vector<float>& values, bool half = false) {
    // The Const node carries no value: the manifest entry of the same name and its bytes supply
    // it. The number of values must equal the product of the shape, since a wrong count would
    // shift the constants that follow.
    node(name, "Const", {});
    Json w = {{"name", name}, {"shape", shape}, {"dtype", "float32"}};
    if (half) {
      // dtype stays float32, what the graph works with, while the quantization entry says the
      // bytes are float16, two for each value instead of four.
      w["quantization"] = {{"dtype", "float16"}, {"original_dtype", "float32"}};
      for (float v : values) {
        const uint16_t h = toHalf(v);
        bin.append(reinterpret_cast<const char*>(&h), 2);
      }
    } else {
      bin.append(reinterpret_cast<const char*>(values.data()), values.size() * 4);
    }
    weights.push_back(w);
  }
  // An int32 constant, given as a list with its length as the single dimension. The graph uses
  // these for slice bounds, factors, axes, permutations and paddings.
  void ints32(const std::string& name, const std::vector<int32_t>& values) {
    node(name, "Const", {});
    weights.push_back(
        {{"name", name}, {"shape", {static_cast<int64_t>(values.size())}}, {"dtype", "int32"}});
    bin.append(reinterpret_cast<const char*>(values.data()), values.size() * 4);
  }

  // One manifest group with one path. The path only fills its field: the bytes reach readTfjs as a
  // separate argument, straight from bin.
  std::string json() const {
    Json root = {{"format", "graph-model"},
                 {"modelTopology", {{"node", nodes}, {"versions", {{"producer", 808}}}}},
                 {"weightsManifest", {{{"paths", {"weights.bin"}}, {"weights", weights}}}}};
    return root.dump();
  }
};

// A convolution node: _FusedConv2D, FusedDepthwiseConv2dNative or DepthwiseConv2dNative.
Json& conv(TfjsBuilder& b, const std::string& name, const std::string& op, const std::string& in,
           int64_t stride, const std::string& padding, std::vector<std::string> fused) {
  // The inputs are found by name, so the caller adds the constants name/filter and, with fused
  // operators, name/bias. A non-empty `fused` therefore has to contain BiasAdd.
  std::vector<std::string> inputs{in, name + "/filter"};
  if (!fused.empty()) inputs.push_back(name + "/bias");
  Json& n = b.node(name, op, inputs);
  n["attr"]["T"] = {{"type", "DT_FLOAT"}};
  // One stride for each of N, H, W and C; only the two spatial ones vary.
  TfjsBuilder::ints(n, "strides", {1, stride, stride, 1});
  TfjsBuilder::ints(n, "dilations", {1, 1, 1, 1});
  TfjsBuilder::text(n, "padding", padding);
  TfjsBuilder::text(n, "data_format", "NHWC");
  if (!fused.empty()) {
    TfjsBuilder::texts(n, "fused_ops", fused);
    // The count of inputs after the filter that belong to the fused operators: one, the bias.
    n["attr"]["num_args"] = {{"i", "1"}};
  }
  return n;
}

// ---- TensorFlow's meaning, in NHWC

struct Nhwc {
  // Values lie row by row with the channels of a pixel next to each other, so stepping k by one
  // moves one place in v and stepping x moves c places.
  int64_t h = 0, w = 0, c = 0;
  std::vector<double> v;
  double& at(int64_t y, int64_t x, int64_t k) {
    return v[static_cast<std::size_t>((y * w + x) * c + k)];
  }
  double at(int64_t y, int64_t x, int64_t k) const {
    return v[static_cast<std::size_t>((y * w + x) * c + k)];
  }
};

// A convolution as TensorFlow computes it: `filter` HWIO (or H × W × C × 1 when `depthwise`),
// SAME padding the larger half after, then bias and the activation (max 6 for Relu6).
Nhwc tfConv(const Nhwc& x, const std::vector<float>& filter, const std::vector<float>& bias,
            int64_t k, int64_t outChannels, int64_t stride, bool same, bool depthwise,
            double reluMax) {
  Nhwc y;
  y.c = outChannels;
  // SAME gives the input size over the stride, rounded up, whatever k is; VALID counts only
  // windows that lie fully inside. At 32 rows, k = 3 and stride 2 that is 16 against 15.
  y.h = same ? (x.h + stride - 1) / stride : (x.h - k) / stride + 1;
  y.w = same ? (x.w + stride - 1) / stride : (x.w - k) / stride + 1;
  // The padding is what the last window lacks, and the rounded-down half goes first. For 32 rows,
  // k = 3, stride 2: 15 · 2 + 3 − 32 = 1, so none above and one below. At stride 1 with 16 rows it
  // is 2, one on each side. Padding symmetrically at stride 2 would shift the result by a pixel.
  // The max covers strides larger than the filter.
  const int64_t padTop = same ? std::max<int64_t>((y.h - 1) * stride + k - x.h, 0) / 2 : 0;
  const int64_t padLeft = same ? std::max<int64_t>((y.w - 1) * stride + k - x.w, 0) / 2 : 0;
  y.v.assign(static_cast<std::size_t>(y.h * y.w * y.c), 0);
  for (int64_t oy = 0; oy < y.h; ++oy)
    for (int64_t ox = 0; ox < y.w; ++ox)
      for (int64_t o = 0; o < y.c; ++o) {
        // An empty bias stands for none, as d2 has.
        double s = bias.empty() ? 0 : bias[static_cast<std::size_t>(o)];
        for (int64_t i = 0; i < k; ++i)
          for (int64_t j = 0; j < k; ++j) {
            const int64_t iy = oy * stride - padTop + i, ix = ox * stride - padLeft + j;
            // Padding is zeros, so a tap outside the image adds nothing and can be skipped.
            if (iy < 0 || iy >= x.h || ix < 0 || ix >= x.w) continue;
            if (depthwise) {
              // Output channel o reads input channel o only, so outChannels must equal x.c here;
              // the filter has x.c values at each position.
              s += x.at(iy, ix, o) * filter[static_cast<std::size_t>((i * k + j) * x.c + o)];
            } else {
              for (int64_t c = 0; c < x.c; ++c)
                s += x.at(iy, ix, c) *
                     filter[static_cast<std::size_t>(((i * k + j) * x.c + c) * outChannels + o)];
            }
          }
        // A negative reluMax means no activation, 6 is Relu6, and INFINITY leaves only the lower
        // bound, which is Relu.
        if (reluMax >= 0) s = std::clamp(s, 0.0, reluMax);
        y.at(oy, ox, o) = s;
      }
  return y;
}

// ResizeBilinear with half-pixel centres, by `factor`.
Nhwc tfResize(const Nhwc& x, int64_t factor) {
  Nhwc y{x.h * factor, x.w * factor, x.c, {}};
  y.v.resize(static_cast<std::size_t>(y.h * y.w * y.c));
  // Finds the two source pixels and the weight of the second for output position o. With factor 2,
  // o = 1 lies at 0.25: pixels 0 and 1, weight 0.25. At o = 0 it lies at −0.25, and both taps
  // become pixel 0 while t stays −0.25. Past the last centre both taps are the last pixel.
  auto source = [&](int64_t o, int64_t in, int64_t* lo, int64_t* hi, double* t) {
    const double s = (static_cast<double>(o) + 0.5) / static_cast<double>(factor) - 0.5;
    *lo = std::max<int64_t>(0, static_cast<int64_t>(std::floor(s)));
    *hi = std::min<int64_t>(in - 1, static_cast<int64_t>(std::ceil(s)));
    *t = s - static_cast<double>(*lo);  // below the first pixel both taps are the first
  };
  for (int64_t oy = 0; oy < y.h; ++oy)
    for (int64_t ox = 0; ox < y.w; ++ox) {
      int64_t y0, y1, x0, x1;
      double ty, tx;
      source(oy, x.h, &y0, &y1, &ty);
      source(ox, x.w, &x0, &x1, &tx);
      for (int64_t c = 0; c < x.c; ++c) {
        // Written as a start plus a difference times t, so that where both taps are the same pixel
        // the difference is zero and t has no effect, even when negative.
        const double top = x.at(y0, x0, c) + (x.at(y0, x1, c) - x.at(y0, x0, c)) * tx;
        const double bottom = x.at(y1, x0, c) + (x.at(y1, x1, c) - x.at(y1, x0, c)) * tx;
        y.at(oy, ox, c) = top + (bottom - top) * ty;
      }
    }
  return y;
}

// ---- the graph of the tests

struct Fixture {
  TfjsBuilder b;
  // The order matters: the plan joins the outputs along the channels in this order, and expected()
  // writes its values to match, sigmoid first.
  std::vector<std::string> outputs{"sigmoid", "sum"};
  // The constants again as plain numbers, for expected() to compute with. The digits follow the
  // order of the convolutions: 1 is c1, 2 is d1, 3 is d2, 4 is c2 and 5 is c3. d2 has no bias,
  // hence no b3.
  std::vector<float> mean, scale, w1, b1, w2, b2, w3, w4, b4, w5, b5;
};

// input (int32) → Cast → Sub mean → Mul scale → conv 3×3/2 ReLU6 (3 → 16, float16 weights) →
// depthwise 3×3 ReLU (bias) → depthwise 3×3/2 (no bias) → conv 1×1 (16 → 8) → resize ×2, plus
// conv 1×1 (16 → 8, VALID) of the first depthwise → sum → sigmoid. Outputs: sigmoid, sum.
Fixture fixture() {
  // The order of the calls is part of the tests: the refusal cases rely on node numbers, on
  // c1/filter being the third weight and on where its bytes start. New constants or nodes in the
  // middle would change those.
  Fixture f;
  TfjsBuilder& b = f.b;
  Json& input = b.node("input", "Placeholder", {});
  input["attr"]["dtype"] = {{"type", "DT_INT32"}};
  // Height and width are −1, unknown, so one graph can be planned at several sizes.
  input["attr"]["shape"] = {
      {"shape", {{"dim", {{{"size", "1"}}, {{"size", "-1"}}, {{"size", "-1"}}, {{"size", "3"}}}}}}};
  Json& cast = b.node("cast", "Cast", {"input"});
  cast["attr"]["SrcT"] = {{"type", "DT_INT32"}};
  cast["attr"]["DstT"] = {{"type", "DT_FLOAT"}};
  f.mean = {120, 110, 100};
  f.scale = {1.0f / 64, 1.0f / 32, 1.0f / 128};
  b.floats("mean", {1, 1, 1, 3}, f.mean);
  b.floats("scale", {1, 1, 1, 3}, f.scale);
  b.node("sub", "Sub", {"cast", "mean"});
  // "sub:0" names the first output of sub, the same tensor as plain "sub"; both spellings occur in
  // this graph.
  b.node("mul", "Mul", {"sub:0", "scale"});
  // Rounded before use, so that the float16 bytes hold exactly the values expected() uses and the
  // comparison does not measure the loss of precision in storage.
  f.w1 = roundedToHalf(randomValues(3 * 3 * 3 * 16, 70));
  f.b1 = roundedToHalf(randomValues(16, 71));
  b.floats("c1/filter", {3, 3, 3, 16}, f.w1, true);
  b.floats("c1/bias", {16}, f.b1, true);
  conv(b, "c1", "_FusedConv2D", "mul", 2, "SAME", {"BiasAdd", "Relu6"});
  f.w2 = randomValues(3 * 3 * 16, 72);
  f.b2 = randomValues(16, 73);
  b.floats("d1/filter", {3, 3, 16, 1}, f.w2);
  b.floats("d1/bias", {16}, f.b2);
  conv(b, "d1", "FusedDepthwiseConv2dNative", "c1", 1, "SAME", {"BiasAdd", "Relu"});
  f.w3 = randomValues(3 * 3 * 16, 74);
  b.floats("d2/filter", {3, 3, 16, 1}, f.w3);
  conv(b, "d2", "DepthwiseConv2dNative", "d1", 2, "SAME", {});
  f.w4 = randomValues(16 * 8, 75);
  f.b4 = randomValues(8, 76);
  b.floats("c2/filter", {1, 1, 16, 8}, f.w4);
  b.floats("c2/bias", {8}, f.b4);
  conv(b, "c2", "_FusedConv2D", "d2", 1, "SAME", {"BiasAdd"});
  // The target size is computed in the graph, not given as a constant. For a 32 × 64 input c2 has
  // the shape [1, 8, 16, 8]; the slice from 1 to 3 takes [8, 16], and times [2, 2] makes [16, 32],
  // the size of c3.
  b.node("shape", "Shape", {"c2"})["attr"]["out_type"] = {{"type", "DT_INT32"}};
  b.ints32("begin", {1});
  b.ints32("end", {3});
  b.ints32("step", {1});
  b.node("hw", "StridedSlice", {"shape", "begin", "end", "step"});
  b.ints32("factor", {2, 2});
  b.node("size", "Mul", {"hw", "factor"});
  Json& up = b.node("up", "ResizeBilinear", {"c2", "size"});
  TfjsBuilder::boolean(up, "align_corners", false);
  TfjsBuilder::boolean(up, "half_pixel_centers", true);
  f.w5 = randomValues(16 * 8, 77);
  f.b5 = randomValues(8, 78);
  b.floats("c3/filter", {1, 1, 16, 8}, f.w5);
  b.floats("c3/bias", {8}, f.b5);
  // With a 1×1 filter at stride 1, VALID and SAME give the same result, so this covers the other
  // padding name while keeping the size the sum needs.
  conv(b, "c3", "_FusedConv2D", "d1", 1, "VALID", {"BiasAdd"});
  b.node("sum", "AddV2", {"up", "c3"});
  b.node("sigmoid", "Sigmoid", {"sum"});
  return f;
}

// What the graph computes for `pixels` (h × w × 3, 0 to 255), TensorFlow's way: the two outputs
// joined along the channels, in NCHW.
std::vector<double> expected(const Fixture& f, const std::vector<float>& pixels, int64_t h,
                             int64_t w) {
  // Pixels are interleaved, so i % 3 is the channel and picks its mean and scale.
  Nhwc x{h, w, 3, {}};
  for (std::size_t i = 0; i < pixels.size(); ++i)
    x.v.push_back((pixels[i] - f.mean[i % 3]) * static_cast<double>(f.scale[i % 3]));
  const Nhwc c1 = tfConv(x, f.w1, f.b1, 3, 16, 2, true, false, 6);
  const Nhwc d1 = tfConv(c1, f.w2, f.b2, 3, 16, 1, true, true, INFINITY);
  const Nhwc d2 = tfConv(d1, f.w3, {}, 3, 16, 2, true, true, -1);
  const Nhwc up = tfResize(tfConv(d2, f.w4, f.b4, 1, 8, 1, true, false, -1), 2);
  // Starts as the c3 branch and takes the resized branch on top; both are h/2 × w/2 × 8, so the
  // flat indices agree.
  Nhwc sum = tfConv(d1, f.w5, f.b5, 1, 8, 1, false, false, -1);
  for (std::size_t i = 0; i < sum.v.size(); ++i) sum.v[i] += up.v[i];
  std::vector<double> out;
  // The first pass writes the 8 channels of sigmoid, the second the 8 of sum. Looping channels
  // outside rows and columns turns NHWC into the NCHW order of the plan's output.
  for (int pass = 0; pass < 2; ++pass)
    for (int64_t c = 0; c < 8; ++c)
      for (int64_t y = 0; y < sum.h; ++y)
        for (int64_t xx = 0; xx < sum.w; ++xx) {
          const double s = sum.at(y, xx, c);
          out.push_back(pass == 0 ? 1 / (1 + std::exp(-s)) : s);
        }
  return out;
}

// Hands over the JSON text and the weight bytes as they stand, so a case can damage either one in
// the builder first.
bool read(const TfjsBuilder& b, const std::vector<std::string>& outputs, TfjsModel* model,
          std::string* error) {
  return readTfjs(b.json(), b.bin.data(), b.bin.size(), outputs, model, error);
}

TEST(TfjsReader, ReadsWhatTensorFlowComputes) {
  const Fixture f = fixture();
  TfjsModel model;
  std::string error;
  ASSERT_TRUE(read(f.b, f.outputs, &model, &error)) << error;
  // The normalisation, (v - mean) × scale, as a scale and an offset per channel.
  for (int c = 0; c < 3; ++c) {
    EXPECT_FLOAT_EQ(model.inputScale[c], f.scale[c]);
    // Multiplied out, (v − mean) × scale is v × scale − mean × scale. For the first channel that
    // is v / 64 − 1.875.
    EXPECT_FLOAT_EQ(model.inputOffset[c], -f.mean[c] * f.scale[c]);
  }
  // The same two sides swapped, so mixing up height and width would show. One graph, read once, is
  // planned for both.
  for (const auto& [h, w] : {std::pair<int64_t, int64_t>{32, 64}, {64, 32}}) {
    SCOPED_TRACE(std::to_string(h) + "x" + std::to_string(w));
    std::vector<float> pixels = randomValues(static_cast<std::size_t>(h * w * 3), 79);
    // Whole numbers, because the graph's input is int32: a random value of 0 becomes 127.
    for (float& p : pixels) p = std::floor((p + 1) * 127.5f);
    // The runner's input: planar, normalised as the model says.
    std::vector<float> planes(pixels.size());
    // Value i belongs to pixel i / 3 and channel i % 3, so i = 4 goes to place 1 of the second
    // plane.
    const std::size_t plane = static_cast<std::size_t>(h * w);
    for (std::size_t i = 0; i < pixels.size(); ++i)
      planes[(i % 3) * plane + i / 3] =
          pixels[i] * model.inputScale[i % 3] + model.inputOffset[i % 3];
    const std::vector<double> want = expected(f, pixels, h, w);
    for (const auto& [name, prefer, block] :
         {std::tuple{"reference", PlanSettings::Prefer::kReference, 0},
          std::tuple{"fast", PlanSettings::Prefer::kFast, 0},
          std::tuple{"fast-8c", PlanSettings::Prefer::kFast, 8}}) {
      SCOPED_TRACE(name);
      PlanSettings settings;
      settings.prefer = prefer;
      settings.channelBlock = block;
      settings.threads = 2;
      // As the detector plans (Network::fromGraph): single precision whatever the CPU.
      settings.precision = Precision::kFloat32;
      auto plan = Plan::make(*model.graph, {1, 3, h, w}, settings, nullptr, &error);
      ASSERT_TRUE(plan) << error;
      // 16 channels are the two outputs of 8 joined. The sides are halved once: c1 halves them, d2
      // halves them again and the resize undoes that.
      ASSERT_EQ(plan->outputDims(), (std::vector<int64_t>{1, 16, h / 2, w / 2}));
      std::vector<float> out(want.size());
      Workspace workspace;
      ASSERT_TRUE(plan->run(planes.data(), out.data(), &workspace, &error)) << error;
      double worst = 0;
      for (std::size_t i = 0; i < want.size(); ++i)
        worst = std::max(worst, std::fabs(out[i] - want[i]) / (1 + std::fabs(want[i])));
      // The difference is measured against 1 + |want|: nearly absolute for small values, relative
      // for large ones. Where 3 is expected, 8e-5 is allowed.
      EXPECT_LE(worst, 2e-5);
    }
  }
}

TEST(TfjsReader, RefusesWhatItCannotRead) {
  // `change` spoils one thing in a fresh fixture, and `message` is a fragment the error must
  // contain, so the refusal has to be for the reason meant.
  struct Case {
    const char* name;
    std::function<void(Fixture&)> change;
    const char* message;
  };
  // Looks a node up by name to be changed in place. An unknown name gives the first node, input,
  // so the names in the cases must match the fixture. The reference does not outlast adding a
  // node, so cases that add nodes look up afterwards.
  auto nodeNamed = [](Fixture& f, const char* name) -> Json& {
    for (Json& n : f.b.nodes)
      if (n["name"] == name) return n;
    return f.b.nodes[0];
  };
  // Node numbers in messages count from 0 in the order of the list, constants included: sigmoid is
  // the last of 30 nodes, hence 29.
  const Case cases[] = {
      {"weights one byte short", [](Fixture& f) { f.b.bin.pop_back(); }, "ends before it"},
      {"weights one byte long", [](Fixture& f) { f.b.bin.push_back('x'); }, "its manifest lists"},
      {"an operator it does not know", [&](Fixture& f) { nodeNamed(f, "sigmoid")["op"] = "Tanh"; },
       "node 29 (Tanh \"sigmoid\"): operator Tanh is not supported"},
      {"an activation it does not fuse",
       [&](Fixture& f) {
         TfjsBuilder::texts(nodeNamed(f, "c1"), "fused_ops", {"BiasAdd", "Elu"});
       },
       "fused Elu is not supported"},
      {"explicit padding",
       [&](Fixture& f) { TfjsBuilder::text(nodeNamed(f, "c1"), "padding", "EXPLICIT"); },
       "padding EXPLICIT is not supported"},
      {"channels first",
       [&](Fixture& f) { TfjsBuilder::text(nodeNamed(f, "d1"), "data_format", "NCHW"); },
       "data format NCHW is not supported"},
      {"an attribute it does not know",
       [&](Fixture& f) { TfjsBuilder::ints(nodeNamed(f, "d2"), "groups", {2}); },
       "attribute \"groups\" is not supported"},
      // The high byte of c1's first filter value, after the two float32 constants of 12 bytes.
      {"a float16 weight that is not finite", [](Fixture& f) { f.b.bin[25] = '\x7c'; },
       "not finite"},
      {"another quantization",
       [](Fixture& f) {
         // Weight 2 is c1/filter, after mean and scale; it is one of the two stored as float16.
         f.b.weights[2]["quantization"] = {{"dtype", "uint8"}, {"min", 0}, {"scale", 1}};
       },
       "only float16 quantization"},
      {"a negative dimension", [](Fixture& f) { f.b.weights[2]["shape"][0] = -3; }, "out of range"},
      {"a name used twice", [&](Fixture& f) { nodeNamed(f, "d2")["name"] = "d1"; }, "used twice"},
      {"a cycle", [&](Fixture& f) { nodeNamed(f, "d1")["input"][0] = "c2"; }, "cycle"},
      {"an input that is no node", [&](Fixture& f) { nodeNamed(f, "sum")["input"][1] = "nowhere"; },
       "input \"nowhere\" is not a node"},
      {"a second output of a node", [&](Fixture& f) { nodeNamed(f, "sum")["input"][1] = "c3:1"; },
       "reads output 1"},
      {"an output that is no node",
       [](Fixture& f) {
         f.outputs = {"sigmoid", "missing"};
       },
       "the graph has no node \"missing\""},
      {"corners aligned",
       [&](Fixture& f) { TfjsBuilder::boolean(nodeNamed(f, "up"), "align_corners", true); },
       "half-pixel"},
      {"a resize to a fixed size", [&](Fixture& f) { nodeNamed(f, "up")["input"][1] = "factor"; },
       "whole factors"},
      {"integers in the normalisation",
       [&](Fixture& f) { nodeNamed(f, "sub")["input"][1] = "begin"; }, "holds integers"},
      {"a constant operand past the input",
       [&](Fixture& f) { nodeNamed(f, "sum")["input"][1] = "c2/bias"; },
       "only the input's normalisation"},
      {"a name with control bytes", [&](Fixture& f) { nodeNamed(f, "sigmoid")["op"] = "Bad\nOp"; },
       "operator Bad\\x0aOp"},
      {"a transpose that is no change of layout",
       [&](Fixture& f) {
         // Swaps the last two axes, H × W × C to H × C × W, which is neither direction between
         // NHWC and NCHW.
         f.b.ints32("perm", {0, 1, 3, 2});
         // The new node stands in the list after d1, which then reads it, and the error expected
         // is still the one about the transpose.
         f.b.node("t", "Transpose", {"c1", "perm"});
         nodeNamed(f, "d1")["input"][0] = "t";
       },
       "only a transpose between NCHW and NHWC"},
      {"a padded tensor that a sum reads",
       [&](Fixture& f) {
         // Pairs of before and after for N, H, W and C: one row and one column on each side,
         // nothing for batch and channels.
         f.b.ints32("paddings", {0, 0, 1, 1, 1, 1, 0, 0});
         f.b.node("pad", "Pad", {"c3", "paddings"});
         nodeNamed(f, "sum")["input"][1] = "pad";
       },
       "reads a padded tensor"},
      {"a pad of another value",
       [&](Fixture& f) {
         f.b.ints32("paddings", {0, 0, 1, 1, 1, 1, 0, 0});
         // An empty shape is a scalar, which still takes one value of four bytes.
         f.b.floats("one", {}, {1.0f});
         f.b.node("pad", "PadV2", {"c1", "paddings", "one"});
         nodeNamed(f, "d1")["input"][0] = "pad";
       },
       "only zeros or the lowest value may pad"},
      {"a join across the rows",
       [&](Fixture& f) {
         // Axis 1 is the height in NHWC; the channels would be axis 3. The two joined tensors have
         // equal shapes, so only the axis stands in the way.
         f.b.ints32("axis", {1});
         f.b.node("join", "ConcatV2", {"up", "c3", "axis"});
         nodeNamed(f, "sigmoid")["input"][0] = "join";
       },
       "only a join along the channels"},
  };
  {
    // The fixture as it is reads.
    Fixture f = fixture();
    TfjsModel model;
    std::string error;
    // Stops the test if the plain fixture is refused: the refusals below would then say nothing
    // about the changes.
    ASSERT_TRUE(read(f.b, f.outputs, &model, &error)) << error;
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Fixture f = fixture();
    k.change(f);
    TfjsModel model;
    std::string error;
    EXPECT_FALSE(read(f.b, f.outputs, &model, &error));
    // A refused model leaves no graph behind for a caller to plan.
    EXPECT_FALSE(model.graph);
    EXPECT_NE(error.find(k.message), std::string::npos) << error;
    // Messages stay on one line even when a name from the file contains a newline, which is why
    // that case expects it written as \x0a.
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

// SAME padding at strides whose product passes 32 depends on sizes the runner does not promise.
TEST(TfjsReader, RefusesSamePaddingDeeperThanItsSizes) {
  TfjsBuilder b;
  b.node("input", "Placeholder", {})["attr"]["dtype"] = {{"type", "DT_FLOAT"}};
  std::string last = "input";
  int64_t channels = 3;
  // Six convolutions of stride 2 multiply to 64, one step past the limit; the first five reach
  // exactly 32.
  for (int i = 0; i < 6; ++i) {
    std::string name = "c";
    name += std::to_string(i);
    // 3 · 3 · 8 = 72 values for each input channel: 3 channels at first, 8 from then on.
    b.floats(name + "/filter", {3, 3, channels, 8},
             randomValues(static_cast<std::size_t>(72 * channels), 80));
    b.floats(name + "/bias", {8}, randomValues(8, 81));
    conv(b, name, "_FusedConv2D", last, 2, "SAME", {"BiasAdd"});
    last = name;
    channels = 8;
  }
  TfjsModel model;
  std::string error;
  EXPECT_FALSE(readTfjs(b.json(), b.bin.data(), b.bin.size(), {last}, &model, &error));
  // Each round adds a filter, a bias and the convolution after the input at 0, so convolution i is
  // node 3i + 3 and c5 is node 18.
  EXPECT_NE(error.find("node 18 (_FusedConv2D \"c5\")"), std::string::npos) << error;
  EXPECT_NE(error.find("multiples of more than 32"), std::string::npos) << error;
  // Five of them are read.
  EXPECT_TRUE(readTfjs(b.json(), b.bin.data(), b.bin.size(), {"c4"}, &model, &error)) << error;
}

// Texts that fail before an operator matters: empty, cut off, valid JSON that is no object, and
// objects lacking a part. The last has 200000 nested brackets, which must give an error rather
// than exhaust the stack.
TEST(TfjsReader, RefusesWhatIsNotAGraph) {
  const std::string bin(16, '\0');
  const struct {
    std::string json;
    const char* message;
  } cases[] = {
      {"", "empty"},
      {"{\"modelTopology\": {\"node\": [", "not JSON, or is truncated"},
      {"[1, 2]", "not JSON"},
      {"{\"weightsManifest\": []}", "no modelTopology.node list"},
      {"{\"modelTopology\": {\"node\": []}}", "no weightsManifest"},
      {std::string(200000, '[') + std::string(200000, ']'), "not JSON"},
  };
  for (const auto& k : cases) {
    TfjsModel model;
    std::string error;
    EXPECT_FALSE(readTfjs(k.json, bin.data(), bin.size(), {"x"}, &model, &error));
    // Prints only the start of the text, since the nested case is 400000 characters long.
    EXPECT_NE(error.find(k.message), std::string::npos) << k.json.substr(0, 40) << ": " << error;
  }
}

}  // namespace
}  // namespace platform::net::testing
