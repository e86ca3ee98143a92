// Resolving a graph for an input size: shape arithmetic folded, Resize targets taken from
// what they join, unneeded nodes dropped, and shape errors that name the node.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oracle.h"
#include "platform/net/onnx_loader.h"

namespace platform::net::testing {
namespace {

// The tensor sits in the node's "value" attribute, so {16, 16} is stored with dims {2} and data
// 16, 16. Unlike ModelBuilder::ints, which adds an initializer, this adds a node that resolving
// has to fold.
void intConstant(ModelBuilder& b, const std::string& name, const std::vector<int64_t>& values) {
  auto& n = b.node("Constant", {}, {name}, name);
  auto* a = n.add_attribute();
  a->set_name("value");
  a->set_type(onnx::AttributeProto::TENSOR);
  a->mutable_t()->set_data_type(onnx::TensorProto::INT64);
  a->mutable_t()->add_dims(static_cast<int64_t>(values.size()));
  for (int64_t v : values) a->mutable_t()->add_int64_data(v);
}

// `to` is an ONNX data type number. The node's name comes from its output, which keeps several
// casts in one model apart.
void cast(ModelBuilder& b, const std::string& in, const std::string& out, int64_t to) {
  ModelBuilder::set(b.node("Cast", {in}, {out}, "cast " + out), "to", to);
}

// A small network made the way the real one is: float16 weights, the activations cast to
// float16 and back around the Resizes, and Resize targets built from Shape, Slice, Concat
// and constants that are right for a 16 × 16 input only.
struct Miniature {
  // The weight vectors stay beside the model because expected() computes its result from the same
  // numbers that the initializers were built from.
  ModelBuilder b;
  std::vector<float> w1, b1, w2, b2, w3, b3;

  Miniature() {
    // Rounding first makes these vectors equal to what the float16 initializers store. Without it,
    // expected() would work with slightly different weights than the model.
    w1 = roundedToHalf(weightsFor(16, 16, 3, 30));
    b1 = roundedToHalf(randomValues(16, 31));
    w2 = roundedToHalf(weightsFor(32, 16, 3, 32));
    b2 = roundedToHalf(randomValues(32, 33));
    // The side convolution reads 48 channels: 32 from the upsampled "r" and 16 from "a", joined in
    // that order. expected() must join them in the same order.
    w3 = roundedToHalf(weightsFor(1, 48, 3, 34));
    b3 = roundedToHalf(randomValues(1, 35));
    b.input("input", {1, 16, 16, 16});
    cast(b, "input", "xh", onnx::TensorProto::FLOAT16);
    conv("c1", "xh", "a0", 16, 16, w1, b1);
    b.node("Relu", {"a0"}, {"a"}, "relu1");
    auto& p = b.node("MaxPool", {"a"}, {"p"}, "pool");
    ModelBuilder::set(p, "kernel_shape", {2, 2});
    ModelBuilder::set(p, "strides", {2, 2});
    ModelBuilder::set(p, "ceil_mode", int64_t{1});
    conv("c2", "p", "q0", 16, 32, w2, b2);
    b.node("Relu", {"q0"}, {"q"}, "relu2");
    b.node("Shape", {"q"}, {"shape"}, "shape");
    intConstant(b, "zero", {0});
    intConstant(b, "two", {2});
    intConstant(b, "hw", {16, 16});
    // The inputs are data, starts, ends and axes, so "zero" serves as both start and axis. For a
    // 16 × 16 input "shape" is {1, 32, 8, 8}, the slice keeps {1, 32}, and joining "hw" gives {1,
    // 32, 16, 16}.
    b.node("Slice", {"shape", "zero", "two", "zero"}, {"nc"}, "slice");
    ModelBuilder::set(b.node("Concat", {"nc", "hw"}, {"sizes"}, "sizes"), "axis", int64_t{0});
    cast(b, "q", "qf", onnx::TensorProto::FLOAT);
    // The empty names hold the places of the optional roi and scales inputs, so that "sizes" lands
    // in the fourth place.
    auto& r = b.node("Resize", {"qf", "", "", "sizes"}, {"rf"}, "up");
    ModelBuilder::set(r, "mode", std::string("linear"));
    ModelBuilder::set(r, "coordinate_transformation_mode", std::string("half_pixel"));
    cast(b, "rf", "r", onnx::TensorProto::FLOAT16);
    ModelBuilder::set(b.node("Concat", {"r", "a"}, {"j"}, "join"), "axis", int64_t{1});
    conv("side", "j", "s", 48, 1, w3, b3);
    b.node("Sigmoid", {"s"}, {"oh"}, "sigmoid");
    cast(b, "oh", "output", onnx::TensorProto::FLOAT);
    b.output("output");
  }

  void conv(const std::string& name, const std::string& in, const std::string& out, int64_t c,
            int64_t o, const std::vector<float>& w, const std::vector<float>& bias) {
    b.weights(name + ".w", {o, c, 3, 3}, w, /*half=*/true);
    b.weights(name + ".b", {o}, bias, /*half=*/true);
    auto& n = b.node("Conv", {in, name + ".w", name + ".b"}, {out}, name);
    ModelBuilder::set(n, "kernel_shape", {3, 3});
    // A padding of 1 around a 3 × 3 kernel keeps height and width, so "a" has the size of the
    // input and "s" that of the join.
    ModelBuilder::set(n, "pads", {1, 1, 1, 1});
  }

  // Computes the same network with the reference operators for an x of any size. The upsampling
  // goes to the size of `a`, not to the stored 16 × 16, and the casts have no counterpart here.
  T expected(const T& x) const {
    const T a = conv3(x, w1, b1, 16, true);
    const T q = conv3(pool(a, 2, 2, 0, true), w2, b2, 32, true);
    return sigmoid(conv3(cat(resize(q, a.h, a.w), a), w3, b3, 1, false));
  }
  static T conv3(const T& x, const std::vector<float>& w, const std::vector<float>& bias, int64_t o,
                 bool relu) {
    // The qualified name is needed because the member conv, which adds a node, hides the free
    // function of that name inside the struct.
    return platform::net::testing::conv(x, w, bias, o, 3, 1, 1, 1, relu);
  }
};

TEST(Resolve, MiniatureRunsAtItsOwnSizeAndOthers) {
  Miniature m;
  // The model declares a 16 × 16 input and stores that Resize target. At 24 × 40 and 10 × 6 the
  // join only fits if the target is taken from "a" instead.
  for (auto [h, w] : {std::pair<int64_t, int64_t>{16, 16}, {24, 40}, {10, 6}}) {
    const T x = make(16, h, w, randomValues(16 * h * w, 36));
    expectAllWays(m.b, x, m.expected(x), 2e-5,
                  "miniature at " + std::to_string(h) + "x" + std::to_string(w));
  }
}

// The stored sizes are ignored: an upsampling goes to the size of what it is joined with, or
// to the network input's size when it leads to a Sigmoid.
TEST(Resolve, ResizeTargetsFollowWhatTheyJoin) {
  // With ceil_mode, 21 rows pool to 11, so the way back is 11 to 21 and not a plain doubling,
  // which would give 22.
  for (auto [h, w] : {std::pair<int64_t, int64_t>{10, 14}, {21, 32}}) {
    ModelBuilder b;
    b.input("x", {1, 16, -1, -1});
    auto& p = b.node("MaxPool", {"x"}, {"p"}, "pool");
    ModelBuilder::set(p, "kernel_shape", {2, 2});
    ModelBuilder::set(p, "strides", {2, 2});
    ModelBuilder::set(p, "ceil_mode", int64_t{1});
    // 99 × 99 matches neither size tried, so a plan that used the stored target could not produce
    // the expected output.
    b.ints("sizes", {1, 16, 99, 99});
    auto& r = b.node("Resize", {"p", "", "", "sizes"}, {"r"}, "up");
    ModelBuilder::set(r, "mode", std::string("linear"));
    ModelBuilder::set(b.node("Concat", {"r", "x"}, {"y"}, "join"), "axis", int64_t{1});
    b.output("y");
    const T x = make(16, h, w, randomValues(16 * h * w, 3));
    expectAllWays(b, x, cat(resize(pool(x, 2, 2, 0, true), h, w), x), 2e-6,
                  "join at " + std::to_string(h) + "x" + std::to_string(w));
  }
  // Here nothing is joined to the Resize. 13 × 20 pools to 7 × 10, the convolution keeps that, and
  // the result must come back to 13 × 20 although the stored target says 7 × 7.
  ModelBuilder b;
  b.input("x", {1, 16, -1, -1});
  auto& p = b.node("MaxPool", {"x"}, {"p"}, "pool");
  ModelBuilder::set(p, "kernel_shape", {2, 2});
  ModelBuilder::set(p, "strides", {2, 2});
  ModelBuilder::set(p, "ceil_mode", int64_t{1});
  const std::vector<float> wt = weightsFor(1, 16, 3, 4), bias{0.25f};
  addConv(b, "side", "p", "s", 16, 1, wt, bias);
  b.ints("sizes", {1, 1, 7, 7});
  auto& r = b.node("Resize", {"s", "", "", "sizes"}, {"r"}, "up");
  ModelBuilder::set(r, "mode", std::string("linear"));
  b.node("Sigmoid", {"r"}, {"y"}, "sigmoid");
  b.output("y");
  const T x = make(16, 13, 20, randomValues(16 * 13 * 20, 5));
  expectAllWays(
      b, x, sigmoid(resize(conv(pool(x, 2, 2, 0, true), wt, bias, 1, 3, 1, 1, 1, false), 13, 20)),
      2e-6, "side output");
}

// A branch that does not lead to the output is neither run nor even resolved.
TEST(Resolve, DropsWhatTheOutputDoesNotNeed) {
  Miniature m;
  // The branch starts at "q", which the output does need, so dropping it must leave the node it
  // hangs from in place.
  addConv(m.b, "unused", "q", "u", 32, 8, weightsFor(8, 32, 3, 37), randomValues(8, 38));
  // Slicing an activation is not supported; resolving this branch would fail.
  m.b.node("Slice", {"u", "zero", "two"}, {"u2"}, "unsupported");
  // Being listed as a second graph output does not make the branch needed: the result is still
  // compared with that of the first output.
  m.b.output("u2");
  const T x = make(16, 16, 16, randomValues(16 * 16 * 16, 39));
  expectAllWays(m.b, x, m.expected(x), 2e-5, "with an unused branch");
  // A separate run, made to get at the list of steps. If loading or planning fails the list is
  // empty and the loop below checks nothing, but runModel has then already recorded a failure.
  const RunResult r =
      runModel(m.b.bytes(), {1, 16, 16, 16}, std::vector<float>(x.v.begin(), x.v.end()),
               PlanSettings::Prefer::kFast);
  for (const auto& s : r.steps) EXPECT_EQ(s.where.find("unused"), std::string::npos) << s.where;
}

TEST(Resolve, ShapeErrorsNameTheNode) {
  struct Case {
    const char* name;
    void (*build)(ModelBuilder&);
    const char* message;
  };
  // Nodes are numbered from 0 in the order they are added, so in the cases with a pool the failing
  // node is 1. At the 6 × 6 used below the pool gives 3 × 3, which neither Add nor Concat can
  // combine with "x".
  const Case cases[] = {
      {"add of different shapes",
       [](ModelBuilder& b) {
         auto& p = b.node("MaxPool", {"x"}, {"p"}, "pool");
         ModelBuilder::set(p, "kernel_shape", {2, 2});
         ModelBuilder::set(p, "strides", {2, 2});
         b.node("Add", {"x", "p"}, {"y"}, "sum");
       },
       "node 1 (Add \"sum\"): the inputs differ in shape (broadcasting is not supported)"},
      {"weights for other channels",
       [](ModelBuilder& b) {
         // The weights are made for 8 input channels, while "x" has 16.
         addConv(b, "c", "x", "y", 8, 4, weightsFor(4, 8, 3, 1), randomValues(4, 2));
       },
       "node 0 (Conv \"c\"): the weights do not match the input's channels"},
      {"joined tensors of different sizes",
       [](ModelBuilder& b) {
         auto& p = b.node("MaxPool", {"x"}, {"p"}, "pool");
         ModelBuilder::set(p, "kernel_shape", {2, 2});
         ModelBuilder::set(p, "strides", {2, 2});
         ModelBuilder::set(b.node("Concat", {"x", "p"}, {"y"}, "join"), "axis", int64_t{1});
       },
       "node 1 (Concat \"join\"): the inputs differ in size"},
      {"a kernel larger than the input",
       [](ModelBuilder& b) {
         // A dilation of 8 spreads the 3 taps over 2 · 8 + 1 = 17 pixels, more than the 6 there
         // are. The padding of 0 has to be given: the default would add 8 on each side, and 22
         // pixels would hold the kernel.
         addConv(b, "c", "x", "y", 16, 4, weightsFor(4, 16, 3, 1), randomValues(4, 2), 8, 1, 3, 0);
       },
       "node 0 (Conv \"c\"): the kernel does not fit the input"},
  };
  for (const Case& k : cases) {
    ModelBuilder b;
    b.input("x", {1, 16, -1, -1});
    k.build(b);
    b.output("y");
    const std::string bytes = b.bytes();
    std::string error;
    // Reading has to succeed, since these errors belong to the planning step, where the input size
    // becomes known.
    auto graph = readOnnx(bytes.data(), bytes.size(), &error);
    ASSERT_TRUE(graph) << k.name << ": " << error;
    PlanSettings settings;
    EXPECT_FALSE(Plan::make(*graph, {1, 16, 6, 6}, settings, nullptr, &error)) << k.name;
    // The whole message is compared, so a change to its wording or to the node numbering shows up
    // here.
    EXPECT_EQ(error, k.message) << k.name;
  }
}

}  // namespace
}  // namespace platform::net::testing
