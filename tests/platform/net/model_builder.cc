/*
 * Tests assemble an ONNX graph here call by call, and every builder method appends to one protobuf
 * model. Nodes, initializers and the graph's ends are tied together only by the names they share,
 * and nothing here checks that these match. Serialising gives the bytes that the run helper loads,
 * plans and executes, with each failing stage recorded as a gtest failure. The pseudo-random and
 * float16 helpers supply weights and inputs that repeat from run to run.
 */
#include "model_builder.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/net/half.h"
#include "platform/net/onnx_loader.h"

namespace platform::net::testing {

uint16_t toHalf(float f) {
  // Round to nearest even in float16's normal range; smaller magnitudes become zero, larger
  // ones infinity.
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint32_t sign = (x >> 16) & 0x8000u;
  // Moves the exponent from float32's bias of 127 to float16's 15, so 1.0f gives 15 and ends as
  // 0x3c00.
  const int exponent = static_cast<int>((x >> 23) & 0xff) - 127 + 15;
  const uint32_t mantissa = x & 0x7fffffu;
  if (exponent <= 0) return static_cast<uint16_t>(sign);
  // Infinity and NaN have the exponent field 255, which becomes 143 here, so both return a signed
  // infinity.
  if (exponent >= 31) return static_cast<uint16_t>(sign | 0x7c00u);
  uint32_t h = sign | (static_cast<uint32_t>(exponent) << 10) | (mantissa >> 13);
  // The 13 dropped bits decide: above half rounds up, and exactly half only when h is odd. A carry
  // out of the mantissa moves into the exponent as it should: 65520 starts as 0x7bff, is a tie,
  // and becomes 0x7c00, infinity.
  if ((mantissa & 0x1fffu) > 0x1000u || ((mantissa & 0x1fffu) == 0x1000u && (h & 1u))) ++h;
  return static_cast<uint16_t>(h);
}

ModelBuilder::ModelBuilder(int64_t opset) {
  model_.set_ir_version(8);
  auto* o = model_.add_opset_import();
  o->set_domain("");
  o->set_version(opset);
  model_.mutable_graph()->set_name("test");
}

void ModelBuilder::input(const std::string& name, const std::vector<int64_t>& dims) {
  auto* in = model_.mutable_graph()->add_input();
  in->set_name(name);
  auto* t = in->mutable_type()->mutable_tensor_type();
  t->set_elem_type(onnx::TensorProto::FLOAT);
  for (int64_t d : dims) {
    auto* dim = t->mutable_shape()->add_dim();
    if (d > 0) {
      dim->set_dim_value(d);
    } else {
      // Zero or negative sizes become symbolic, and all of them share this one name.
      dim->set_dim_param("n");
    }
  }
}

void ModelBuilder::output(const std::string& name) {
  model_.mutable_graph()->add_output()->set_name(name);
}

// The returned reference points into the model, so a test can alter the tensor before serialising.
// The number of values is not checked against `dims`; empty `dims` make a scalar.
onnx::TensorProto& ModelBuilder::weights(const std::string& name, const std::vector<int64_t>& dims,
                                         const std::vector<float>& values, bool half) {
  auto* t = model_.mutable_graph()->add_initializer();
  t->set_name(name);
  for (int64_t d : dims) t->add_dims(d);
  if (half) {
    t->set_data_type(onnx::TensorProto::FLOAT16);
    std::string raw(values.size() * 2, '\0');
    for (std::size_t i = 0; i < values.size(); ++i) {
      const uint16_t h = toHalf(values[i]);
      std::memcpy(&raw[2 * i], &h, 2);
    }
    t->set_raw_data(raw);
  } else {
    t->set_data_type(onnx::TensorProto::FLOAT);
    t->set_raw_data(std::string(reinterpret_cast<const char*>(values.data()), values.size() * 4));
  }
  return *t;
}

onnx::TensorProto& ModelBuilder::ints(const std::string& name, const std::vector<int64_t>& values) {
  auto* t = model_.mutable_graph()->add_initializer();
  t->set_name(name);
  t->add_dims(static_cast<int64_t>(values.size()));
  t->set_data_type(onnx::TensorProto::INT64);
  for (int64_t v : values) t->add_int64_data(v);
  return *t;
}

// Nodes keep the order of the calls, and ONNX wants them sorted so that producers come before
// their consumers.
onnx::NodeProto& ModelBuilder::node(const std::string& op, const std::vector<std::string>& inputs,
                                    const std::vector<std::string>& outputs,
                                    const std::string& name) {
  auto* n = model_.mutable_graph()->add_node();
  n->set_op_type(op);
  n->set_name(name);
  for (const auto& i : inputs) n->add_input(i);
  for (const auto& o : outputs) n->add_output(o);
  return *n;
}

// Each overload appends, so setting a name twice leaves two attributes.
void ModelBuilder::set(onnx::NodeProto& n, const std::string& name, int64_t value) {
  auto* a = n.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INT);
  a->set_i(value);
}

void ModelBuilder::set(onnx::NodeProto& n, const std::string& name,
                       std::initializer_list<int64_t> values) {
  auto* a = n.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INTS);
  for (int64_t v : values) a->add_ints(v);
}

void ModelBuilder::set(onnx::NodeProto& n, const std::string& name, const std::string& value) {
  auto* a = n.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::STRING);
  a->set_s(value);
}

void ModelBuilder::set(onnx::NodeProto& n, const std::string& name, float value) {
  auto* a = n.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::FLOAT);
  a->set_f(value);
}

std::string ModelBuilder::bytes() const { return model_.SerializeAsString(); }

void addConv(ModelBuilder& b, const std::string& name, const std::string& in,
             const std::string& out, int64_t inChannels, int64_t outChannels,
             const std::vector<float>& weights, const std::vector<float>& bias, int64_t dilation,
             int64_t stride, int64_t kernel, int64_t pad) {
  // Keeps height and width at stride 1 for odd kernels: kernel 3 with dilation 2 spans 5 and gets
  // a pad of 2 on each side.
  if (pad < 0) pad = dilation * (kernel / 2);
  b.weights(name + ".w", {outChannels, inChannels, kernel, kernel}, weights);
  b.weights(name + ".b", {outChannels}, bias);
  auto& n = b.node("Conv", {in, name + ".w", name + ".b"}, {out}, name);
  ModelBuilder::set(n, "kernel_shape", {kernel, kernel});
  ModelBuilder::set(n, "dilations", {dilation, dilation});
  ModelBuilder::set(n, "strides", {stride, stride});
  ModelBuilder::set(n, "pads", {pad, pad, pad, pad});
  // A plain 1 would be ambiguous between the int64_t and float overloads.
  ModelBuilder::set(n, "group", int64_t{1});
}

std::vector<float> roundedToHalf(const std::vector<float>& values) {
  std::vector<float> out;
  for (float v : values) out.push_back(halfToFloat(toHalf(v)));
  return out;
}

std::vector<float> randomValues(std::size_t count, uint32_t seed) {
  std::vector<float> v(count);
  // The xorshift below never leaves zero; adding 1 keeps seed 0 from yielding nothing but -1.
  uint32_t s = seed * 2654435761u + 1u;
  for (float& x : v) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    // The top 24 bits fit a float exactly; dividing by 2^23 gives [0, 2), so 1 is never reached.
    x = static_cast<float>(s >> 8) / static_cast<float>(1u << 23) - 1.0f;
  }
  return v;
}

RunResult runModel(const std::string& bytes, const std::array<int64_t, 4>& dims,
                   const std::vector<float>& input, PlanSettings::Prefer prefer, int channelBlock,
                   ConvAlgorithm conv, Precision precision) {
  RunResult result;
  std::string error;
  auto graph = readOnnx(bytes.data(), bytes.size(), &error);
  if (!graph) {
    ADD_FAILURE() << "load: " << error;
    return result;
  }
  PlanSettings settings;
  settings.prefer = prefer;
  settings.channelBlock = channelBlock;
  settings.convAlgorithm = conv;
  settings.precision = precision;
  settings.threads = 2;
  auto plan = Plan::make(*graph, dims, settings, nullptr, &error);
  if (!plan) {
    ADD_FAILURE() << "plan: " << error;
    return result;
  }
  result.dims = plan->outputDims();
  // Elements that the plan fails to write keep this conspicuous value instead of a plausible 0.
  result.output.assign(static_cast<std::size_t>(elementCount(result.dims)), -12345.0f);
  Workspace workspace;
  if (!plan->run(input.data(), result.output.data(), &workspace, &error)) {
    ADD_FAILURE() << "run: " << error;
    // Only the output is emptied; the dims and steps are still returned.
    result.output.clear();
  }
  result.steps = plan->steps();
  return result;
}

}  // namespace platform::net::testing
