#pragma once

// The operators the runner knows, and what each one is: its ONNX name, the inputs it takes,
// the attributes the loader accepts for it, and whether it runs on activations. Everything
// per kind that does not depend on how it is computed lives in kOperators, so that a new
// operator is one enumerator and one row here (and its implementations in ops/registry.cc).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform::net {

// The most inputs a node may have (graph.h has the other bounds on a model).
inline constexpr int kMaxNodeInputs = 4096;

enum class OpKind : uint8_t {
  kConstant,
  kCast,
  kShape,
  kSlice,
  kConcat,
  kConv,
  kRelu,
  kMaxPool,
  kResize,
  kAdd,
  kSigmoid,
  kClip,
  kLeakyRelu,
  kLast = kLeakyRelu,  // the last one above; kOperators is checked against it
};

inline constexpr std::size_t kOpKinds = static_cast<std::size_t>(OpKind::kLast) + 1;

// The attributes the loader accepts for a kind; the unused places are empty.
using AttributeNames = std::array<std::string_view, 8>;

struct Arity {
  int minInputs, maxInputs;
  // Bit i: input i may not be omitted. Inputs past the 32nd follow bit 31.
  uint32_t required;
};

struct OpInfo {
  OpKind kind;
  const char* onnxName;
  Arity arity;
  // Runs on activations, so has implementations; the others are folded when a plan is made
  // (a Cast of an activation is the activation itself).
  bool computed;
  // Of a computed operator: how many leading inputs are activations (the rest are constants
  // such as weights), or kAllInputs.
  int activations;
  AttributeNames attributes;
};

inline constexpr int kAllInputs = -1;

// One row per kind, in the enum's order.
// clang-format off
inline constexpr std::array<OpInfo, kOpKinds> kOperators{{
    // kind             ONNX name   arity: min, max, required computed  activations
    //  attributes
    {OpKind::kConstant, "Constant", {0, 0, 0},                false,    0,
     {"value", "value_float", "value_floats", "value_int", "value_ints"}},
    {OpKind::kCast,     "Cast",     {1, 1, 1},                false,    0,
     {"to", "saturate"}},
    {OpKind::kShape,    "Shape",    {1, 1, 1},                false,    0,
     {"start", "end"}},
    {OpKind::kSlice,    "Slice",    {3, 5, 7},                false,    0,
     {}},
    {OpKind::kConcat,   "Concat",   {1, kMaxNodeInputs, ~0u}, true,     kAllInputs,
     {"axis"}},
    {OpKind::kConv,     "Conv",     {2, 3, 3},                true,     1,
     {"kernel_shape", "strides", "pads", "dilations", "group", "auto_pad"}},
    {OpKind::kRelu,     "Relu",     {1, 1, 1},                true,     1,
     {}},
    {OpKind::kMaxPool,  "MaxPool",  {1, 1, 1},                true,     1,
     {"kernel_shape", "strides", "pads", "dilations", "ceil_mode", "storage_order", "auto_pad"}},
    {OpKind::kResize,   "Resize",   {1, 4, 1},                true,     1,
     {"mode", "coordinate_transformation_mode", "cubic_coeff_a", "nearest_mode",
      "exclude_outside", "extrapolation_value", "antialias", "keep_aspect_ratio_policy"}},
    {OpKind::kAdd,      "Add",      {2, 2, 3},                true,     kAllInputs,
     {}},
    {OpKind::kSigmoid,  "Sigmoid",  {1, 1, 1},                true,     1,
     {}},
    {OpKind::kClip,     "Clip",     {1, 3, 1},                true,     1,
     {}},
    {OpKind::kLeakyRelu, "LeakyRelu", {1, 1, 1},              true,     1,
     {"alpha"}},
}};
// clang-format on

constexpr const OpInfo& opInfo(OpKind kind) { return kOperators[static_cast<std::size_t>(kind)]; }

// The ONNX name of an operator.
constexpr const char* opName(OpKind kind) { return opInfo(kind).onnxName; }

namespace operators_check {

constexpr bool inOrder() {
  for (std::size_t i = 0; i < kOperators.size(); ++i)
    if (kOperators[i].kind != static_cast<OpKind>(i)) return false;
  return true;
}

constexpr bool consistent() {
  for (const OpInfo& op : kOperators) {
    if (op.onnxName == nullptr || *op.onnxName == '\0') return false;
    const Arity& a = op.arity;
    if (a.minInputs < 0 || a.minInputs > a.maxInputs || a.maxInputs > kMaxNodeInputs) return false;
    // The inputs that have to be there are given.
    for (int k = 0; k < a.minInputs && k < 32; ++k)
      if (((a.required >> k) & 1u) == 0) return false;
    if (op.computed && op.activations != kAllInputs &&
        (op.activations < 1 || op.activations > a.minInputs))
      return false;
  }
  return true;
}

}  // namespace operators_check

static_assert(operators_check::inOrder(), "kOperators lists every kind once, in enum order");
static_assert(operators_check::consistent(), "an entry of kOperators contradicts itself");

}  // namespace platform::net
