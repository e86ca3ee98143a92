// The operators on tiny graphs the tests build, against plain loops written here, through
// plans preferring the reference operators, the oneDNN ones, and the Winograd kernels where
// they apply (in the CPU's channel block and in blocks of 8).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "oracle.h"
#include "platform/net/winograd/winograd.h"

namespace platform::net::testing {
namespace {

// ---- the cases

struct PoolCase {
  // One kernel size, stride and pad serve both axes. The channel counts are multiples of 8, and 24
  // is the one that leaves a block of 16 half filled.
  int64_t c, h, w, k, s, pad;
  bool ceil;
};

// Ceil mode adds a last window hanging over the edge when the stride does not divide the span: 5x7
// with k 2 and s 2 gives 3x4, where floor would give 2x3. The 1x3 input is shorter than its kernel
// and still gives 1x2.
TEST(Operators, MaxPoolCeilModeOnOddSizes) {
  const PoolCase cases[] = {
      {16, 5, 7, 2, 2, 0, true}, {16, 9, 4, 2, 2, 0, true},   {32, 1, 3, 2, 2, 0, true},
      {24, 7, 7, 3, 2, 1, true}, {16, 11, 16, 2, 2, 0, true}, {16, 7, 9, 2, 2, 0, false},
  };
  for (const PoolCase& p : cases) {
    ModelBuilder b;
    b.input("x", {1, p.c, p.h, p.w});
    auto& n = b.node("MaxPool", {"x"}, {"y"}, "pool");
    ModelBuilder::set(n, "kernel_shape", {p.k, p.k});
    ModelBuilder::set(n, "strides", {p.s, p.s});
    ModelBuilder::set(n, "pads", {p.pad, p.pad, p.pad, p.pad});
    // ceil_mode is an integer attribute in ONNX, so the bool is widened to 0 or 1.
    ModelBuilder::set(n, "ceil_mode", int64_t{p.ceil});
    b.output("y");
    const T x = make(p.c, p.h, p.w, randomValues(p.c * p.h * p.w, 1));
    // The tolerance is zero because a maximum is one of the input floats passed on unchanged, with
    // no arithmetic that could round it.
    expectAllWays(b, x, pool(x, p.k, p.s, p.pad, p.ceil), 0.0,
                  "pool " + std::to_string(p.h) + "x" + std::to_string(p.w) + " k" +
                      std::to_string(p.k) + (p.ceil ? " ceil" : " floor"));
  }
}

struct ResizeCase {
  int64_t c, h, w, outH, outW;
};

// The sizes cover ratios that are not whole (5 to 11), exact doubling (21x32 to 42x64), shrinking
// (6 to 4) and a single pixel, where both interpolation taps land on that pixel. With 3 or 5
// channels the last channel block is only partly filled.
TEST(Operators, HalfPixelResizeOnOddSizes) {
  const ResizeCase cases[] = {
      {16, 5, 7, 11, 13}, {16, 11, 16, 21, 32}, {3, 1, 1, 3, 3},
      {16, 6, 6, 4, 4},   {5, 3, 4, 7, 9},      {32, 21, 32, 42, 64},
  };
  for (const ResizeCase& r : cases) {
    ModelBuilder b;
    b.input("x", {1, r.c, r.h, r.w});
    // ONNX sizes list the whole output shape, so batch and channels are repeated unchanged and
    // only the last two entries resize.
    b.ints("sizes", {1, r.c, r.outH, r.outW});
    auto& n = b.node("Resize", {"x", "", "", "sizes"}, {"y"}, "resize");
    ModelBuilder::set(n, "mode", std::string("linear"));
    ModelBuilder::set(n, "coordinate_transformation_mode", std::string("half_pixel"));
    b.output("y");
    const T x = make(r.c, r.h, r.w, randomValues(r.c * r.h * r.w, 2));
    // Blending two taps per axis rounds, so unlike max pooling this needs a small allowance.
    expectAllWays(b, x, resize(x, r.outH, r.outW), 2e-6,
                  "resize " + std::to_string(r.h) + "x" + std::to_string(r.w) + " to " +
                      std::to_string(r.outH) + "x" + std::to_string(r.outW));
  }
}

struct ConvCase {
  // c and o are the input and output channels, k the kernel side. With k 3 and stride 1, a pad
  // equal to the dilation keeps the image size; the 7x7 case with dilation 2 and pad 0 shrinks to
  // 3x3.
  int64_t c, o, h, w, k, dilation, stride, pad;
  bool relu;
  // What the fast plan runs it with in the CPU's channel block, given AVX2 (else oneDNN), by
  // the beginning of its name; null where that depends on the CPU. On the small grids of a
  // dilated layer, where the last tiles stick out far, tiles of 6 take fewer products than
  // tiles of 4.
  const char* chosen;
};

TEST(Operators, DilatedConvolutionAtTheBorders) {
  const ConvCase cases[] = {
      {16, 32, 9, 11, 3, 2, 1, 2, true, "winograd f6x3"},
      {16, 16, 9, 11, 3, 4, 1, 4, false, nullptr},  // oneDNN with AVX-512
      {16, 16, 20, 20, 3, 4, 1, 4, false, "winograd f6x3"},
      {16, 16, 17, 13, 3, 8, 1, 8, true, "onednn"},
      {16, 16, 20, 20, 3, 8, 1, 8, true, "winograd f4x3"},
      {3, 16, 10, 12, 3, 1, 2, 1, true, "onednn"},
      {32, 1, 8, 8, 3, 1, 1, 1, false, "winograd head"},
      {8, 24, 6, 5, 3, 1, 1, 1, true, nullptr},  // whole blocks of 8 only
      {16, 16, 7, 7, 3, 2, 1, 0, true, "onednn"},
  };
  const bool kernels = winograd::isaSupported(winograd::Isa::kAvx2);
  for (const ConvCase& k : cases) {
    ModelBuilder b;
    b.input("x", {1, k.c, k.h, k.w});
    const auto wt = weightsFor(k.o, k.c, k.k, 6);
    const auto bias = randomValues(k.o, 7);
    addConv(b, "conv", "x", k.relu ? "c" : "y", k.c, k.o, wt, bias, k.dilation, k.stride, k.k,
            k.pad);
    if (k.relu) b.node("Relu", {"c"}, {"y"}, "relu");
    b.output("y");
    const T x = make(k.c, k.h, k.w, randomValues(k.c * k.h * k.w, 8));
    const std::string what = "conv " + std::to_string(k.c) + "->" + std::to_string(k.o) + " " +
                             std::to_string(k.h) + "x" + std::to_string(k.w) + " dilation " +
                             std::to_string(k.dilation) + " stride " + std::to_string(k.stride);
    expectAllWays(b, x, conv(x, wt, bias, k.o, k.k, k.dilation, k.stride, k.pad, k.relu), 2e-5,
                  what);
    if (!k.chosen) continue;
    const RunResult r =
        runModel(b.bytes(), {1, k.c, k.h, k.w}, std::vector<float>(x.v.begin(), x.v.end()),
                 PlanSettings::Prefer::kFast);
    const std::string want = kernels ? k.chosen : "onednn";
    bool found = false;
    for (const Plan::StepInfo& s : r.steps) {
      if (s.kind != OpKind::kConv) continue;
      found = true;
      EXPECT_EQ(s.implementation.rfind(want, 0), 0u) << what << ": " << s.implementation;
    }
    EXPECT_TRUE(found) << what;
  }
}

// x → a → b → c; out = c + a, as in the network's residual blocks. The Add is fused into the
// convolution making c, which adds into a's memory, unless a is still needed.
TEST(Operators, FusedSum) {
  struct Case {
    const char* name;
    // swap reverses the operands of the Add. aAlsoJoined gives a second reader to a, after the
    // Add.
    bool reluOnC, swap, aAlsoJoined;
  };
  const Case cases[] = {
      {"relu then add", true, false, false},
      {"add operands swapped", true, true, false},
      {"no relu", false, false, false},
      {"residual also joined: not fused", true, false, true},
  };
  for (const Case& k : cases) {
    ModelBuilder b;
    b.input("x", {1, 16, 9, 11});
    // weightsFor takes output channels first, so wc, shaped (16, 32), maps b's 32 channels back to
    // 16 to match a.
    const auto wa = weightsFor(16, 16, 3, 10), wb = weightsFor(32, 16, 3, 11),
               wc = weightsFor(16, 32, 3, 12), bias16 = randomValues(16, 13),
               bias32 = randomValues(32, 14);
    addConv(b, "convA", "x", "a0", 16, 16, wa, bias16);
    b.node("Relu", {"a0"}, {"a"}, "reluA");
    // Dilation 2 goes with pad 2 in the expected values below, which keeps b at 9x11; otherwise c
    // and a could not be added.
    addConv(b, "convB", "a", "b0", 16, 32, wb, bias32, 2);
    b.node("Relu", {"b0"}, {"b"}, "reluB");
    addConv(b, "convC", "b", k.reluOnC ? "c0" : "c", 32, 16, wc, bias16);
    if (k.reluOnC) b.node("Relu", {"c0"}, {"c"}, "reluC");
    b.node("Add", k.swap ? std::vector<std::string>{"a", "c"} : std::vector<std::string>{"c", "a"},
           {"s"}, "add");
    // The join reads a after the sum is made, so adding into a's memory would corrupt the second
    // half of y. In the other cases convD reads only s, and a is free to be overwritten.
    if (k.aAlsoJoined) {
      auto& j = b.node("Concat", {"s", "a"}, {"y"}, "join");
      ModelBuilder::set(j, "axis", int64_t{1});
    } else {
      addConv(b, "convD", "s", "y", 16, 16, wa, bias16);
    }
    b.output("y");
    const T x = make(16, 9, 11, randomValues(16 * 9 * 11, 15));
    const T a = conv(x, wa, bias16, 16, 3, 1, 1, 1, true);
    const T c =
        conv(conv(a, wb, bias32, 32, 3, 2, 1, 2, true), wc, bias16, 16, 3, 1, 1, 1, k.reluOnC);
    const T s = add(c, a);
    const T want = k.aAlsoJoined ? cat(s, a) : conv(s, wa, bias16, 16, 3, 1, 1, 1, false);
    expectAllWays(b, x, want, 2e-5, k.name);

    const RunResult r =
        runModel(b.bytes(), {1, 16, 9, 11}, std::vector<float>(x.v.begin(), x.v.end()),
                 PlanSettings::Prefer::kFast);
    // A fused Add leaves no step of its own, so one may appear only in the case where a is still
    // needed. Equality checks both directions.
    EXPECT_EQ(hasStep(r, OpKind::kAdd), k.aAlsoJoined) << k.name;
  }
}

// Producers write into their slice of the joined tensor; what cannot be placed is copied.
TEST(Operators, ConcatSlices) {
  // kNone and kSome say whether a Concat step must be absent or present. kDependsOnBlock skips
  // that check: in "8 + 16", b starts at channel 8, which is a boundary for blocks of 8 but the
  // middle of a block of 16.
  enum Copy { kNone, kSome, kDependsOnBlock };
  struct Case {
    const char* name;
    int64_t ca, cb;
    bool joinInput, nested;
    Copy copy;  // whether the fast plan still copies into the joined tensor
  };
  const Case cases[] = {
      {"16 + 32", 16, 32, false, false, kNone},
      {"32 + 16, nested", 32, 16, false, true, kSome},  // a is in both joins
      {"8 + 16", 8, 16, false, false, kDependsOnBlock},
      {"with the graph input", 16, 16, true, false, kSome},
  };
  for (const Case& k : cases) {
    ModelBuilder b;
    b.input("x", {1, 16, 8, 10});
    const auto wa = weightsFor(k.ca, 16, 3, 20), wb = weightsFor(k.cb, 16, 3, 21),
               ba = randomValues(k.ca, 22), bb = randomValues(k.cb, 23);
    addConv(b, "convA", "x", "a", 16, k.ca, wa, ba);
    addConv(b, "convB", "x", "b", 16, k.cb, wb, bb, 4);
    std::vector<std::string> parts{"a", "b"};
    // x goes last, and the expected value below joins in the same order; a different order would
    // pair channels with the wrong weights of convD.
    if (k.joinInput) parts.push_back("x");
    auto& j = b.node("Concat", parts, {"j"}, "join");
    ModelBuilder::set(j, "axis", int64_t{1});
    std::string last = "j";
    int64_t channels = k.ca + k.cb + (k.joinInput ? 16 : 0);
    // j already holds a, so a appears twice in j2: 32 + (32 + 16) = 80 channels. One buffer cannot
    // sit in both places, which is why a copy is expected.
    if (k.nested) {
      auto& j2 = b.node("Concat", {"a", "j"}, {"j2"}, "join2");
      ModelBuilder::set(j2, "axis", int64_t{1});
      last = "j2";
      channels += k.ca;
    }
    const auto wd = weightsFor(16, channels, 3, 24), bd = randomValues(16, 25);
    // convD reads all joined channels, so a slice written to the wrong place changes y.
    addConv(b, "convD", last, "y", channels, 16, wd, bd);
    b.output("y");

    const T x = make(16, 8, 10, randomValues(16 * 8 * 10, 26));
    const T a = conv(x, wa, ba, k.ca, 3, 1, 1, 1, false);
    T joined = cat(a, conv(x, wb, bb, k.cb, 3, 4, 1, 4, false));
    if (k.joinInput) joined = cat(joined, x);
    if (k.nested) joined = cat(a, joined);
    expectAllWays(b, x, conv(joined, wd, bd, 16, 3, 1, 1, 1, false), 2e-5, k.name);
    if (k.copy != kDependsOnBlock) {
      const RunResult r =
          runModel(b.bytes(), {1, 16, 8, 10}, std::vector<float>(x.v.begin(), x.v.end()),
                   PlanSettings::Prefer::kFast);
      EXPECT_EQ(hasStep(r, OpKind::kConcat), k.copy == kSome) << k.name;
    }
  }
}

}  // namespace
}  // namespace platform::net::testing
