// Reading models: what is not supported, and what is damaged, is refused with a message that
// says where; no input crashes the reader.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "model_builder.h"
#include "platform/net/half.h"
#include "platform/net/onnx_loader.h"

namespace platform::net::testing {
namespace {

// x → Conv → Relu → MaxPool → y, valid.
ModelBuilder small() {
  // The tests below change this model by index, so the order here matters: node 0 is the
  // convolution, 1 the Relu and 2 the pooling, and initializers 0 and 1 are conv.w and conv.b. A
  // node a test appends becomes node 3, which is the number its expected message carries.
  ModelBuilder b;
  b.input("x", {1, 16, 8, 8});
  addConv(b, "conv", "x", "c", 16, 16, randomValues(16 * 16 * 9, 1), randomValues(16, 2));
  b.node("Relu", {"c"}, {"r"}, "relu");
  auto& p = b.node("MaxPool", {"r"}, {"y"}, "pool");
  ModelBuilder::set(p, "kernel_shape", {2, 2});
  ModelBuilder::set(p, "strides", {2, 2});
  ModelBuilder::set(p, "ceil_mode", int64_t{1});
  b.output("y");
  return b;
}

// The error reading `bytes`, which must be one line of printable text.
std::string readError(const std::string& bytes) {
  // A model that loads gives "(loaded)" instead of an error, so a case expecting a refusal fails
  // on its search for the message and prints that word.
  std::string error;
  auto graph = readOnnx(bytes.data(), bytes.size(), &error);
  // A line break (0x0a) falls below 0x20 and fails. Bytes from 0x80 up fail whether char is
  // signed, where they are negative, or unsigned, where they exceed 0x7f.
  for (char c : error)
    EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << static_cast<int>(c) << " in: " << error;
  return graph ? std::string("(loaded)") : error;
}

TEST(OnnxLoader, ReadsAValidModel) {
  const std::string bytes = small().bytes();
  std::string error;
  auto graph = readOnnx(bytes.data(), bytes.size(), &error);
  // An assertion, not an expectation, because the lines after it dereference the graph.
  ASSERT_TRUE(graph) << error;
  EXPECT_EQ(graph->nodes.size(), 3u);
  EXPECT_EQ(graph->values[graph->output].name, "y");
  EXPECT_EQ(graph->inputDims, (std::array<int64_t, 4>{1, 16, 8, 8}));
}

TEST(OnnxLoader, RefusesWhatItDoesNotSupport) {
  struct Case {
    const char* name;
    std::function<void(ModelBuilder&)> change;
    const char* message;  // expected in the error
  };
  // Messages are matched as substrings. Names from the model appear in them escaped: a line feed
  // as \x0a and a quote with a backslash before it, which keeps the error on one line.
  const Case cases[] = {
      {"an operator", [](ModelBuilder& b) { b.node("Gemm", {"y"}, {"z"}, "g"); },
       "node 3 (Gemm \"g\"): operator Gemm is not supported"},
      {"an operator named with control bytes",
       [](ModelBuilder& b) { b.node("Bad\nOp\x01", {"y"}, {"z"}, "line\r\"two\""); },
       "node 3 (Bad\\x0aOp\\x01 \"line\\x0d\\\"two\\\"\"): operator Bad\\x0aOp\\x01 is not "
       "supported"},
      {"another domain",
       [](ModelBuilder& b) { b.model().mutable_graph()->mutable_node(1)->set_domain("com.x"); },
       "node 1 (Relu \"relu\"): domain \"com.x\" is not supported"},
      {"no groups (grouped convolutions are read, their channels checked when planned)",
       [](ModelBuilder& b) {
         // The loop edits an attribute the node already has. If addConv wrote no group, nothing
         // would change, the model would load and the case would fail.
         auto* a = b.model().mutable_graph()->mutable_node(0)->mutable_attribute();
         for (auto& at : *a)
           if (at.name() == "group") at.set_i(0);
       },
       "node 0 (Conv \"conv\"): group = 0 is not supported"},
      {"an unknown attribute",
       [](ModelBuilder& b) {
         ModelBuilder::set(*b.model().mutable_graph()->mutable_node(1), "alpha", int64_t{1});
       },
       "node 1 (Relu \"relu\"): attribute \"alpha\" is not supported"},
      {"a 3-d window",
       [](ModelBuilder& b) {
         // The list becomes 2, 2, 2 while strides keeps two values, so the message expected is the
         // one about kernel_shape alone.
         auto* n = b.model().mutable_graph()->mutable_node(2);
         for (auto& at : *n->mutable_attribute())
           if (at.name() == "kernel_shape") at.add_ints(2);
       },
       "node 2 (MaxPool \"pool\"): kernel_shape has 3 values"},
      {"max-pool indices",
       [](ModelBuilder& b) {
         b.model().mutable_graph()->mutable_node(2)->add_output(std::string("idx"));
       },
       "node 2 (MaxPool \"pool\"): 2 outputs; only one is supported"},
      {"nearest resize",
       [](ModelBuilder& b) {
         // Empty names stand for optional inputs left out, which keeps sizes in its place as the
         // fourth input of Resize.
         b.ints("sizes", {1, 16, 8, 8});
         ModelBuilder::set(b.node("Resize", {"y", "", "", "sizes"}, {"z"}, "up"), "mode",
                           std::string("nearest"));
       },
       "node 3 (Resize \"up\"): mode \"nearest\" is not supported"},
      {"a cast to double",
       [](ModelBuilder& b) {
         ModelBuilder::set(b.node("Cast", {"y"}, {"z"}, "cast"), "to", int64_t{11});
       },
       "node 3 (Cast \"cast\"): cast to data type 11 is not supported"},
      {"double weights",
       [](ModelBuilder& b) {
         // Only the type changes. The raw data still holds 16 * 16 * 9 = 2304 floats, 9216 bytes,
         // half of what doubles would take, so the type has to be refused before the length is
         // compared with the shape.
         b.model().mutable_graph()->mutable_initializer(0)->set_data_type(
             onnx::TensorProto::DOUBLE);
       },
       "initializer \"conv.w\": data type 11 is not supported"},
      {"external data",
       [](ModelBuilder& b) {
         // The raw data stays in the tensor, so the location flag alone must cause the refusal.
         b.model().mutable_graph()->mutable_initializer(0)->set_data_location(
             onnx::TensorProto::EXTERNAL);
       },
       "initializer \"conv.w\": external data is not supported"},
      {"an old opset", [](ModelBuilder& b) { b.model().mutable_opset_import(0)->set_version(9); },
       "opset 9 is not supported"},
  };
  for (const Case& k : cases) {
    ModelBuilder b = small();
    k.change(b);
    // An expectation lets the remaining cases run after a failure. The second call of readError is
    // evaluated only when the check fails, to show what was reported.
    EXPECT_NE(readError(b.bytes()).find(k.message), std::string::npos)
        << k.name << ": " << readError(b.bytes());
  }
}

// These changes leave a model that still serialises as a well-formed protocol buffer, so the
// refusals have to come from the loader's checks on the content, not from parsing.
TEST(OnnxLoader, RefusesInconsistentModels) {
  struct Case {
    const char* name;
    std::function<void(ModelBuilder&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"data shorter than the shape",
       [](ModelBuilder& b) {
         // Drops exactly one float, 9216 bytes to 9212, so the length is still a whole number of
         // elements and only the comparison with the shape can notice.
         auto* t = b.model().mutable_graph()->mutable_initializer(0);
         t->mutable_raw_data()->resize(t->raw_data().size() - 4);
       },
       "initializer \"conv.w\": the data does not match the shape"},
      {"a huge dimension",
       [](ModelBuilder& b) {
         // The data stays at 16 floats. The message expected is about the dimension, so its range
         // is checked before the data is compared with the shape.
         b.model().mutable_graph()->mutable_initializer(1)->set_dims(0, 1ll << 40);
       },
       "initializer \"conv.b\": a dimension is out of range"},
      {"a negative dimension",
       [](ModelBuilder& b) { b.model().mutable_graph()->mutable_initializer(1)->set_dims(0, -1); },
       "initializer \"conv.b\": a dimension is out of range"},
      {"too many elements",
       [](ModelBuilder& b) {
         // Each added dimension is acceptable alone, but 16 * 2^20 * 2^20 * 2^20 is 2^64, which
         // wraps to 0 in 64 bits. The count must be limited while it is being multiplied, not
         // afterwards.
         auto* t = b.model().mutable_graph()->mutable_initializer(1);
         for (int i = 0; i < 3; ++i) t->add_dims(1 << 20);
       },
       "initializer \"conv.b\": too many elements"},
      {"a weight that is not finite",
       [](ModelBuilder& b) {
         auto* t = b.model().mutable_graph()->mutable_initializer(1);
         const float inf = std::numeric_limits<float>::infinity();
         // Byte 4 begins the second float, so looking at the first value alone would miss it. The
         // copy goes through memcpy because the string holds plain bytes, not float objects.
         std::memcpy(&(*t->mutable_raw_data())[4], &inf, 4);
       },
       "initializer \"conv.b\": holds a value that is not finite"},
      {"an undefined input",
       [](ModelBuilder& b) {
         b.model().mutable_graph()->mutable_node(1)->set_input(0, std::string("nothing"));
       },
       "node 1 (Relu \"relu\"): input \"nothing\" is not defined"},
      {"an output defined twice",
       [](ModelBuilder& b) {
         // The Relu now writes c, which the convolution already makes, and nothing makes r, which
         // the pooling reads. The duplicate has to be reported ahead of the undefined input.
         b.model().mutable_graph()->mutable_node(1)->set_output(0, std::string("c"));
       },
       "is defined twice"},
      {"a cycle",
       [](ModelBuilder& b) {
         // The convolution now waits for the pooling, which waits for the Relu, which waits for
         // the convolution. Each name is still defined, so only ordering the nodes can reveal the
         // problem.
         b.model().mutable_graph()->mutable_node(0)->set_input(0, std::string("y"));
       },
       "the graph has a cycle"},
      {"a missing required input",
       [](ModelBuilder& b) {
         b.model().mutable_graph()->mutable_node(0)->set_input(1, std::string(""));
       },
       "node 0 (Conv \"conv\"): input 1 is missing"},
      {"too many inputs",
       [](ModelBuilder& b) {
         b.model().mutable_graph()->mutable_node(1)->add_input(std::string("x"));
       },
       "node 1 (Relu \"relu\"): 2 inputs"},
      {"two graph inputs",
       [](ModelBuilder& b) {
         // No node reads x2; declaring it is enough to be refused.
         b.input("x2", {1, 3, 8, 8});
       },
       "the graph has more than one input"},
      {"no output", [](ModelBuilder& b) { b.model().mutable_graph()->clear_output(); },
       "the graph's first output is not computed"},
  };
  for (const Case& k : cases) {
    ModelBuilder b = small();
    k.change(b);
    EXPECT_NE(readError(b.bytes()).find(k.message), std::string::npos)
        << k.name << ": " << readError(b.bytes());
  }
}

TEST(OnnxLoader, WidensHalvesExactly) {
  struct Case {
    uint16_t bits;
    float value;
  };
  // The values sit at the edges of the format: 0x7bff is the largest finite half, (1 + 1023/1024)
  // * 2^15 = 65504; 0x0001 and 0x03ff are the smallest and largest subnormals; 0x0400 is the
  // smallest normal. Each half has an exact float equal, so the comparisons need no tolerance.
  const Case cases[] = {
      {0x3c00, 1.0f},        {0xc000, -2.0f},      {0x7bff, 65504.0f},
      {0x0001, 0x1p-24f},    {0x03ff, 0x3ffp-24f}, {0x0400, 0x1p-14f},
      {0x3555, 0x1.554p-2f}, {0x8000, -0.0f},      {0x0000, 0.0f},
  };
  std::vector<uint16_t> halves;
  for (const Case& k : cases) {
    EXPECT_EQ(halfToFloat(k.bits), k.value) << std::hex << k.bits;
    // -0.0f == 0.0f is true, so a lost sign on 0x8000 would pass the comparison of values.
    EXPECT_EQ(std::signbit(halfToFloat(k.bits)), std::signbit(k.value)) << std::hex << k.bits;
    halves.push_back(k.bits);
  }
  std::vector<float> wide(halves.size());
  EXPECT_TRUE(widenHalf(halves.data(), wide.data(), halves.size()));
  for (std::size_t i = 0; i < halves.size(); ++i) EXPECT_EQ(wide[i], cases[i].value);
  // With all exponent bits set, a zero fraction means infinity and any other fraction NaN. NaN is
  // unequal even to itself, hence isnan.
  EXPECT_TRUE(std::isinf(halfToFloat(0x7c00)));
  EXPECT_TRUE(std::isnan(halfToFloat(0x7e00)));
  // The second value is negative infinity. It follows a finite one, so the result must cover the
  // whole array and both signs.
  const uint16_t special[] = {0x3c00, 0xfc00};
  EXPECT_FALSE(widenHalf(special, wide.data(), 2));
}

// Every cut of a valid file is refused with a message, never a crash.
TEST(OnnxLoader, RefusesEveryTruncation) {
  const std::string bytes = small().bytes();
  // Stops one byte short of the full length, which is valid. A cut may fall between two top-level
  // fields and leave bytes that still parse, as n = 0 does, so the refusal cannot rest on the
  // parser alone.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    std::string error;
    auto graph = readOnnx(bytes.data(), n, &error);
    EXPECT_FALSE(graph) << "cut at " << n << " of " << bytes.size();
    EXPECT_FALSE(error.empty()) << "cut at " << n;
  }
}

// Damaged bytes: each is either refused with a message, or read into a graph that then plans
// and runs or refuses cleanly. A small fuzzer, seeded, to run under the sanitizers.
TEST(OnnxLoader, SurvivesDamagedBytes) {
  const std::string good = small().bytes();
  // The xorshift state must not be zero, or every later number would be zero too. A fixed seed
  // makes a failing round repeatable.
  uint32_t s = 7;
  auto next = [&s] {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  };
  int refused = 0;
  for (int round = 0; round < 400; ++round) {
    std::string bytes = good;
    const int flips = 1 + static_cast<int>(next() % 4);
    for (int f = 0; f < flips; ++f) {
      // The same place can be drawn twice and the new byte can equal the old one, so a round may
      // leave the model valid. That is why no single round is required to be refused.
      const std::size_t at = next() % bytes.size();
      bytes[at] = static_cast<char>(next() & 0xff);
    }
    std::string error;
    auto graph = readOnnx(bytes.data(), bytes.size(), &error);
    if (!graph) {
      EXPECT_FALSE(error.empty());
      ++refused;
      continue;
    }
    PlanSettings settings;
    settings.threads = 1;
    // The plan is made for the undamaged input size, whatever dimensions the damaged graph now
    // declares. A refusal here is acceptable as long as it gives a reason.
    auto plan = Plan::make(*graph, {1, 16, 8, 8}, settings, nullptr, &error);
    if (!plan) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    // The input has the 1024 values of the planned size. The output is sized from the plan, since
    // damage to a kernel or stride can change its shape and a fixed buffer could be overrun.
    std::vector<float> in(16 * 8 * 8, 0.5f),
        out(static_cast<std::size_t>(elementCount(plan->outputDims())));
    Workspace workspace;
    // The result is not checked: damaged weights can give any numbers, and the run may fail. What
    // counts is that it returns without touching memory out of bounds.
    plan->run(in.data(), out.data(), &workspace, &error);
  }
  // Guards against the damage having no effect at all, which would let the loop pass without
  // testing a refusal.
  EXPECT_GT(refused, 0);
}

// A float16 model read in place (from bytes with an owner, as the tool reads the mapped file)
// holds the same values as one read by copying: the large weights stay float16 where the bytes
// are, the graph keeps their owner alive, and widening them gives what copying gave; a small
// tensor (the bias) is widened at once either way. Damaged bytes are refused the same way.
TEST(OnnxLoader, ReadsLargeHalvesInPlace) {
  ModelBuilder b;
  b.input("x", {1, 32, 8, 8});
  // Rounding first makes the values exactly representable as halves, so what is read back can be
  // compared for equality. There are 64 * 32 * 9 = 18432 weights, against 64 values in the bias.
  const auto w = roundedToHalf(randomValues(64 * 32 * 9, 3));
  const auto bias = roundedToHalf(randomValues(64, 4));
  b.weights("w", {64, 32, 3, 3}, w, true);
  b.weights("b", {64}, bias, true);
  auto& conv = b.node("Conv", {"x", "w", "b"}, {"y"}, "conv");
  ModelBuilder::set(conv, "kernel_shape", {3, 3});
  ModelBuilder::set(conv, "pads", {1, 1, 1, 1});
  b.output("y");
  const std::string bytes = b.bytes();
  // A separate copy of the bytes with shared ownership, so that its lifetime can be observed
  // further down.
  auto owner = std::make_shared<const std::string>(bytes);
  std::string error;
  auto copied = readOnnx(bytes.data(), bytes.size(), &error);
  ASSERT_TRUE(copied) << error;
  auto inPlace = readOnnx(owner, owner->data(), owner->size(), &error);
  ASSERT_TRUE(inPlace) << error;
  // The reference points into the graph and must not be used once that graph is reset. The static
  // empty tensor gives the failing path something valid to return, since ADD_FAILURE does not
  // leave the function.
  const auto tensorNamed = [](const Graph& g, const std::string& name) -> const Tensor& {
    for (const Value& v : g.values)
      if (v.name == name && v.constant) return *v.constant;
    ADD_FAILURE() << "no tensor " << name;
    static const Tensor none;
    return none;
  };
  const Tensor& a = tensorNamed(*copied, "w");
  const Tensor& c = tensorNamed(*inPlace, "w");
  EXPECT_FALSE(a.halves);
  ASSERT_TRUE(c.halves);
  EXPECT_TRUE(c.floats.empty());
  // An address inside the owner's buffer shows that the halves were not copied elsewhere.
  EXPECT_GE(c.halves->bits, reinterpret_cast<const unsigned char*>(owner->data()));
  EXPECT_LT(c.halves->bits, reinterpret_cast<const unsigned char*>(owner->data()) + owner->size());
  ASSERT_EQ(c.count(), static_cast<int64_t>(w.size()));
  std::vector<float> part(100);
  // Reads values 500 to 599 from the middle, so an offset taken in bytes instead of values would
  // give the wrong numbers.
  c.readValues(500, part.size(), part.data());
  EXPECT_TRUE(std::equal(part.begin(), part.end(), w.begin() + 500));
  EXPECT_TRUE(std::equal(w.begin(), w.end(), c.values()));
  EXPECT_TRUE(std::equal(w.begin(), w.end(), a.values()));
  EXPECT_FALSE(tensorNamed(*inPlace, "b").halves);
  EXPECT_TRUE(std::equal(bias.begin(), bias.end(), tensorNamed(*inPlace, "b").values()));
  // The graph keeps the bytes alive.
  const std::weak_ptr<const std::string> watch = owner;
  // Drops the test's own reference, leaving the graph's. Resetting the graph next must then free
  // the bytes, which shows that nothing else holds on to them.
  owner.reset();
  EXPECT_FALSE(watch.expired());
  inPlace.reset();
  EXPECT_TRUE(watch.expired());
  // An infinity among the halves read in place is refused as among copied ones.
  ModelBuilder bad = b;
  // Value 1000 takes bytes 2000 and 2001, low byte first. Writing 0 and 0x7c there makes it
  // 0x7c00, infinity. The name is asserted first because the edit relies on initializer 0 being
  // the large tensor.
  auto& t = *bad.model().mutable_graph()->mutable_initializer(0);
  ASSERT_EQ(t.name(), "w");
  (*t.mutable_raw_data())[2 * 1000 + 1] = static_cast<char>(0x7c);
  (*t.mutable_raw_data())[2 * 1000] = 0;
  const std::string badBytes = bad.bytes();
  auto badOwner = std::make_shared<const std::string>(badBytes);
  EXPECT_FALSE(readOnnx(badOwner, badOwner->data(), badOwner->size(), &error));
  EXPECT_NE(error.find("not finite"), std::string::npos) << error;
}

TEST(OnnxLoader, ReportsFileProblems) {
  std::string error;
  EXPECT_FALSE(readOnnxFile("/nonexistent/model.onnx", &error));
  EXPECT_NE(error.find("/nonexistent/model.onnx"), std::string::npos) << error;
  // A directory exists and can be opened for reading on POSIX systems, so a successful open is not
  // enough and the kind of file has to be checked.
  EXPECT_FALSE(readOnnxFile("/tmp", &error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
  // Zero bytes are a valid protocol buffer with no field set, so parsing would not object and
  // emptiness needs its own check.
  EXPECT_FALSE(readOnnx("", 0, &error));
  EXPECT_EQ(error, "the model is empty");
  const std::string garbage = "this is not a protocol buffer at all";
  EXPECT_FALSE(readOnnx(garbage.data(), garbage.size(), &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace platform::net::testing
