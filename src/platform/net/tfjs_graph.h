#pragma once

// A TensorFlow.js graph model as its two files hold it, read and checked for the conversion to
// the runner's graph (tfjs_conversion.h): the JSON's nodes (names, operators, inputs,
// attributes), the weights manifest (each weight's type, shape and place in the weights file),
// the order of the nodes a set of outputs depends on, and what a node's conversion reads of
// them (its attributes, base64 text decoded, and its constant inputs). A node, attribute or
// weight that does not add up is refused with a message naming it.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/net/graph.h"

namespace platform::net::tfjs {

using Json = nlohmann::json;

// The member `key` of a JSON object; null when there is none or `object` is no object.
const Json* member(const Json& object, const char* key);

// An integer written as a JSON number or, as protobuf's JSON writes 64-bit integers, as text.
std::optional<int64_t> integer(const Json& j);

// One entry of the weights manifest: where its bytes are in the weights file.
struct Weight {
  enum class Type { kFloat32, kFloat16, kInt32 } type = Type::kFloat32;
  std::vector<int64_t> shape;
  std::size_t offset = 0;
  std::size_t count = 0;
};

// A node of the JSON, as read.
struct TfNode {
  std::string name, op;
  std::vector<std::pair<std::string, int64_t>> inputs;  // node name, output index
  const Json* attr = nullptr;                           // an object, or null
};

// The graph's files, read. Every false (or null) answer has set the message in `error`; a
// node's message names it.
class GraphFile {
 public:
  // `weights`: the weights file's `weightBytes` bytes, which must outlive this.
  GraphFile(const unsigned char* weights, std::size_t weightBytes, std::string* error);

  // The nodes and the weights manifest of the JSON's `root`, which must outlive this.
  bool read(const Json& root);

  // The nodes the outputs (names) depend on, each after the ones it reads; refuses a cycle.
  bool dependencyOrder(const std::vector<std::string>& outputs, std::vector<int>* order);

  std::size_t nodeCount() const { return nodes_.size(); }
  const TfNode& node(int i) const { return nodes_[static_cast<std::size_t>(i)]; }
  // The node named `name`, which the dependency order found.
  int index(const std::string& name) const { return indexByName_.at(name); }
  // The inputs of other nodes that read node `i`.
  int users(int i) const { return users_[static_cast<std::size_t>(i)]; }
  // Where a weight's bytes begin (as stored: little-endian float32, float16 or int32).
  const unsigned char* bytes(const Weight& w) const { return weights_ + w.offset; }

  // The message; false.
  bool fail(const std::string& what);
  // The message, naming node `i`; false.
  bool fail(int i, const std::string& what);
  // Node `i` as a message names it.
  std::string where(int i) const;

  // The node an input of node `i` reads: its index, or -1.
  int source(int i, std::size_t k);
  // The inputs of node `i` that carry tensors to convert: not constants, and not the size of a
  // resize (which is matched as a whole).
  std::vector<std::size_t> tensorInputs(int i) const;

  // Node `i`'s attribute `name`, or null.
  const Json* attribute(int i, const char* name) const;
  // Refuses attributes outside `known` (annotations starting with '_' aside).
  bool onlyAttributes(int i, std::initializer_list<const char*> known);
  // A string attribute ("s", base64); `fallback` when absent, null for a required one.
  bool textAttribute(int i, const char* name, const char* fallback, std::string* out);
  bool boolAttribute(int i, const char* name, bool fallback, bool* out);
  // List attributes ("list": {"i": [...]} or {"s": [...]}); empty when absent.
  bool intsAttribute(int i, const char* name, std::vector<int64_t>* out);
  bool textsAttribute(int i, const char* name, std::vector<std::string>* out);
  // The data type an attribute names ("DT_FLOAT"); `fallback` when absent.
  bool typeAttribute(int i, const char* name, const char* fallback, std::string* out);
  // Refuses a data type ("T") other than float.
  bool floatType(int i);

  // The weight a Const input k of node `i` names (`what`, for the message), or null.
  const Weight* constantInput(int i, std::size_t k, const char* what);
  // A float weight's values, widened from float16 where stored so; null for an integer one or
  // a value that is not finite.
  std::shared_ptr<Tensor> floats(int i, const Weight& w, const char* what);
  // The same into `out`, which holds w.count floats.
  bool widen(int i, const Weight& w, const char* what, float* out);
  // An int32 weight's values.
  std::optional<std::vector<int64_t>> ints(int i, const Weight& w, const char* what);

 private:
  bool readManifest(const Json& manifest);
  bool readNode(const Json& j, int index);
  bool listAttribute(int i, const char* name, const char* kind, const Json** out);

  const unsigned char* weights_;
  std::size_t weightBytes_;
  std::string& error_;
  std::vector<TfNode> nodes_;
  std::unordered_map<std::string, int> indexByName_;
  std::unordered_map<std::string, Weight> weightsByName_;
  std::vector<int> users_;  // per node: the inputs of other nodes that read it
};

}  // namespace platform::net::tfjs
