#pragma once

// Builds small ONNX models in memory for the tests, and runs them through a plan.

#include <onnx/onnx_pb.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/net/plan.h"

namespace platform::net::testing {

class ModelBuilder {
 public:
  explicit ModelBuilder(int64_t opset = 15);

  void input(const std::string& name, const std::vector<int64_t>& dims);
  void output(const std::string& name);
  // A float32 initializer (float16 when `half`, the values rounded to it by the caller).
  onnx::TensorProto& weights(const std::string& name, const std::vector<int64_t>& dims,
                             const std::vector<float>& values, bool half = false);
  onnx::TensorProto& ints(const std::string& name, const std::vector<int64_t>& values);
  onnx::NodeProto& node(const std::string& op, const std::vector<std::string>& inputs,
                        const std::vector<std::string>& outputs, const std::string& name = "");

  static void set(onnx::NodeProto& n, const std::string& name, int64_t value);
  static void set(onnx::NodeProto& n, const std::string& name, std::initializer_list<int64_t> v);
  static void set(onnx::NodeProto& n, const std::string& name, const std::string& value);
  static void set(onnx::NodeProto& n, const std::string& name, float value);

  onnx::ModelProto& model() { return model_; }
  std::string bytes() const;

 private:
  onnx::ModelProto model_;
};

// A 3×3 (or k×k) Conv node with its weights and bias as initializers named after `name`.
void addConv(ModelBuilder& b, const std::string& name, const std::string& in,
             const std::string& out, int64_t inChannels, int64_t outChannels,
             const std::vector<float>& weights, const std::vector<float>& bias,
             int64_t dilation = 1, int64_t stride = 1, int64_t kernel = 3, int64_t pad = -1);

// The values as float16 holds them (round to nearest even; normal range only), and one value's
// float16 bits.
std::vector<float> roundedToHalf(const std::vector<float>& values);
uint16_t toHalf(float value);

// Deterministic values in [-1, 1).
std::vector<float> randomValues(std::size_t count, uint32_t seed);

// Runs the model's bytes at `dims`; empty with a failure recorded on error.
struct RunResult {
  std::vector<float> output;
  std::vector<int64_t> dims;
  std::vector<Plan::StepInfo> steps;
};
RunResult runModel(const std::string& bytes, const std::array<int64_t, 4>& dims,
                   const std::vector<float>& input, PlanSettings::Prefer prefer,
                   int channelBlock = 0, ConvAlgorithm conv = ConvAlgorithm::kFast,
                   Precision precision = Precision::kFloat32);

}  // namespace platform::net::testing
