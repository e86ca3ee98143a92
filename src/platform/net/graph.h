#pragma once

// The network as a graph of values and nodes, as the loader builds it: checked and put into an
// order where every node follows the nodes it reads (resolve.h gives it shapes for one input
// size). Nothing here runs an operator on activations.

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net/memory.h"
#include "platform/net/operators.h"

namespace platform::net {

// Bounds on what a model may hold. Anything beyond them is refused when it is read.
inline constexpr int kMaxRank = 8;
inline constexpr int64_t kMaxDim = int64_t{1} << 24;
inline constexpr int64_t kMaxElements = int64_t{1} << 32;  // one tensor, activations included
inline constexpr int kMaxNodes = 100000;
inline constexpr int kMaxValues = 400000;
inline constexpr int64_t kMaxKernel = 63;
inline constexpr int64_t kMaxStride = 64;
inline constexpr int64_t kMaxDilation = 64;
inline constexpr int64_t kMaxPad = 256;
inline constexpr int64_t kMaxGroups = 65536;

enum class ElementType : uint8_t { kFloat32, kInt64 };

// Float16 values read where a model's bytes hold them (little-endian, at any alignment), kept
// alive by `owner`; widened to single precision only when asked for.
struct Halves {
  const unsigned char* bits = nullptr;
  std::size_t count = 0;
  std::shared_ptr<const void> owner;
  mutable std::once_flag once;
  mutable FloatBuffer widened;
};

// A value known before running: weights, and the small tensors of shape arithmetic.
struct Tensor {
  ElementType type = ElementType::kFloat32;
  std::vector<int64_t> dims;
  FloatBuffer floats;         // when kFloat32, unless held as halves
  std::vector<int64_t> ints;  // when kInt64
  // Large float16 weights of a model read in place (Network::loadFromMemory with an owner):
  // their values are `halves`, and `floats` is empty.
  std::shared_ptr<const Halves> halves;

  int64_t count() const {
    if (halves) return static_cast<int64_t>(halves->count);
    return static_cast<int64_t>(type == ElementType::kFloat32 ? floats.size() : ints.size());
  }
  // The float32 values: `floats`, or the halves widened on the first call (and kept; safe from
  // several threads).
  const float* values() const;
  // Values [first, first + n) widened into `out`, without keeping them.
  void readValues(std::size_t first, std::size_t n, float* out) const;
};

// The sliding window of Conv and MaxPool, in two spatial dimensions.
struct Window {
  std::array<int64_t, 2> kernel{0, 0};
  std::array<int64_t, 2> strides{1, 1};
  std::array<int64_t, 2> dilations{1, 1};
  std::array<int64_t, 4> pads{0, 0, 0, 0};  // top, left, bottom, right
  bool ceil = false;                        // MaxPool's ceil_mode
};

struct Node {
  OpKind kind = OpKind::kConstant;
  std::string name;
  int index = 0;                               // position in the file
  std::vector<int> inputs;                     // value ids; -1 for an omitted optional input
  std::vector<int> outputs;                    // value ids
  Window window;                               // Conv, MaxPool
  int64_t group = 1;                           // Conv: channel groups (depthwise: the channels)
  int64_t axis = 0;                            // Concat
  float alpha = 0.01f;                         // LeakyRelu: the slope below 0
  ElementType castTo = ElementType::kFloat32;  // Cast
  int64_t shapeStart = 0;                      // Shape
  int64_t shapeEnd = std::numeric_limits<int64_t>::max();
  std::shared_ptr<const Tensor> value;  // Constant
};

struct Value {
  std::string name;
  std::shared_ptr<const Tensor> constant;  // set for initializers
  int producer = -1;                       // node id, or -1
};

class Graph {
 public:
  std::vector<Value> values;
  std::vector<Node> nodes;  // in an order where every node follows its inputs' producers
  int input = -1;           // the one input given at run time (float32, rank 4)
  int output = -1;          // the result
  // The input's declared dimensions; -1 where the file leaves one open.
  std::array<int64_t, 4> inputDims{-1, -1, -1, -1};

  // `node 12 (Conv "name")`, for messages. `node` is an index into `nodes`.
  std::string where(int node) const;

  // Checks every node's arity and references and puts the nodes into execution order.
  // The loader calls it once all nodes are in.
  bool finish(std::string* error);

 private:
  // Arity, references, one definition per value; sets every value's producer.
  bool check(std::string* error);
  // Orders the nodes so that each follows its inputs' producers; fails on a cycle.
  bool sortNodes(std::string* error);
};

// `text` (a name from the file) fit for a one-line message: bytes outside printable ASCII,
// quotes and backslashes escaped, and at most `limit` bytes of it shown.
std::string printable(const std::string& text, std::size_t limit = 120);

// a * b, or -1 when either is negative or the product passes `limit`.
int64_t checkedMul(int64_t a, int64_t b, int64_t limit = kMaxElements);
// The product of `dims`, or -1 past `limit`.
int64_t elementCount(const std::vector<int64_t>& dims, int64_t limit = kMaxElements);

}  // namespace platform::net
