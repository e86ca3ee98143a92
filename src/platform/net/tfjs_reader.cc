#include "platform/net/tfjs_reader.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/net/half.h"

namespace platform::net {
namespace {

static_assert(std::endian::native == std::endian::little, "weights are read as little-endian");

using Json = nlohmann::json;

constexpr std::size_t kMaxNameBytes = 4096;
constexpr std::size_t kMaxNodeInputs = 64;
constexpr int64_t kMaxScale = 64;  // of a ResizeBilinear

// Base64 with padding (RFC 4648), as TensorFlow's JSON holds bytes; false for anything else.
bool decodeBase64(std::string_view text, std::string* out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out->clear();
  if (text.size() % 4 != 0) return false;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int v = k >= 4 - static_cast<std::size_t>(pad) ? 0 : value(text[i + k]);
      if (v < 0) return false;
      bits = bits << 6 | static_cast<std::uint32_t>(v);
    }
    out->push_back(static_cast<char>(bits >> 16));
    if (pad < 2) out->push_back(static_cast<char>(bits >> 8 & 0xff));
    if (pad < 1) out->push_back(static_cast<char>(bits & 0xff));
  }
  return true;
}

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* text(const Json* j) {
  return j && j->is_string() ? &j->get_ref<const std::string&>() : nullptr;
}

// An integer written as a JSON number or, as protobuf's JSON writes 64-bit integers, as text.
std::optional<int64_t> integer(const Json& j) {
  if (j.is_number_integer()) return j.get<int64_t>();
  if (!j.is_string()) return std::nullopt;
  const std::string& s = j.get_ref<const std::string&>();
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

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

// What a node read so far yields.
struct Produced {
  enum class Kind { kNone, kInput, kActivation } kind = Kind::kNone;
  int value = -1;                        // the graph value: the input, or an activation
  std::array<int64_t, 2> stride{1, 1};   // input pixels per pixel, down and across
  std::array<double, 3> scale{1, 1, 1};  // kInput: the normalisation so far
  std::array<double, 3> offset{0, 0, 0};
  int64_t channels = 0;
  // TensorFlow's order of the tensor's dimensions: NHWC, as TensorFlow keeps images, or NCHW
  // (a graph converted from another framework transposes between the two around each
  // convolution). The runner's value is NCHW either way.
  bool nchw = false;
  // A Pad not applied yet, folded into the convolution or pooling that reads the tensor: top,
  // left, bottom, right, with zeros (or the lowest value, for a pooling's PadV2).
  std::array<int64_t, 4> pads{0, 0, 0, 0};
  bool lowestPads = false;
  // The runner's node of a convolution without a bias that computed `value`: a constant added
  // to it next becomes its bias.
  int biasless = -1;
  bool padded() const { return pads != std::array<int64_t, 4>{0, 0, 0, 0}; }
};

class Reader {
 public:
  Reader(const unsigned char* weights, std::size_t weightBytes, TfjsModel* model,
         std::string* error)
      : weights_(weights), weightBytes_(weightBytes), model_(*model), error_(*error) {}

  bool read(const Json& root, const std::vector<std::string>& outputs) {
    const Json* topology = member(root, "modelTopology");
    const Json* nodes = topology ? member(*topology, "node") : nullptr;
    if (!nodes || !nodes->is_array()) return fail("no modelTopology.node list");
    if (nodes->size() > static_cast<std::size_t>(kMaxNodes)) return fail("too many nodes");
    const Json* manifest = member(root, "weightsManifest");
    if (!manifest) return fail("no weightsManifest");
    if (!readManifest(*manifest)) return false;
    for (std::size_t i = 0; i < nodes->size(); ++i)
      if (!readNode((*nodes)[i], static_cast<int>(i))) return false;
    users_.assign(nodes_.size(), 0);
    for (const TfNode& n : nodes_) {
      for (const auto& [name, port] : n.inputs) {
        const auto it = indexByName_.find(name);
        if (it != indexByName_.end()) ++users_[static_cast<std::size_t>(it->second)];
      }
    }
    graph_ = std::make_unique<Graph>();
    std::vector<int> order;
    if (!dependencyOrder(outputs, &order)) return false;
    produced_.assign(nodes_.size(), Produced());
    for (int i : order)
      if (!convert(i)) return false;
    if (!join(outputs)) return false;
    if (!graph_->finish(&error_)) return false;
    model_.graph = std::move(graph_);
    return true;
  }

 private:
  bool fail(const std::string& what) {
    error_ = what;
    return false;
  }
  std::string where(int i) const {
    return "node " + std::to_string(i) + " (" + printable(nodes_[i].op, 64) + " \"" +
           printable(nodes_[i].name) + "\")";
  }
  bool fail(int i, const std::string& what) { return fail(where(i) + ": " + what); }

  // ---- the weights manifest

  bool readManifest(const Json& manifest) {
    if (!manifest.is_array() || manifest.size() != 1)
      return fail("the weights manifest must have one group");
    const Json* paths = member(manifest[0], "paths");
    const Json* list = member(manifest[0], "weights");
    if (!paths || !paths->is_array() || paths->size() != 1 || !text(&(*paths)[0]))
      return fail("the weights must be in one file");
    if (!list || !list->is_array() || list->size() > static_cast<std::size_t>(kMaxValues))
      return fail("the weights manifest has no list of weights, or too long a one");
    std::size_t offset = 0;
    for (const Json& entry : *list) {
      const std::string* name = text(member(entry, "name"));
      if (!name || name->empty() || name->size() > kMaxNameBytes)
        return fail("a weight has no name, or too long a one");
      const std::string where = "weight \"" + printable(*name) + "\"";
      Weight w;
      const Json* shape = member(entry, "shape");
      if (!shape || !shape->is_array() || shape->size() > static_cast<std::size_t>(kMaxRank))
        return fail(where + ": no shape, or too many dimensions");
      for (const Json& d : *shape) {
        const std::optional<int64_t> v = integer(d);
        if (!v || *v < 0 || *v > kMaxDim) return fail(where + ": a dimension is out of range");
        w.shape.push_back(*v);
      }
      const int64_t count = elementCount(w.shape);
      if (count < 0) return fail(where + ": too many elements");
      const std::string* dtype = text(member(entry, "dtype"));
      const Json* quantization = member(entry, "quantization");
      if (dtype && *dtype == "int32" && !quantization) {
        w.type = Weight::Type::kInt32;
      } else if (dtype && *dtype == "float32" && !quantization) {
        w.type = Weight::Type::kFloat32;
      } else if (dtype && *dtype == "float32" && quantization) {
        const std::string* q = text(member(*quantization, "dtype"));
        if (!q || *q != "float16" || quantization->size() > 2)
          return fail(where + ": only float16 quantization is supported");
        w.type = Weight::Type::kFloat16;
      } else {
        return fail(where + ": data type " + (dtype ? printable(*dtype, 32) : "?") +
                    " is not supported");
      }
      const std::size_t size = w.type == Weight::Type::kFloat16 ? 2 : 4;
      w.offset = offset;
      w.count = static_cast<std::size_t>(count);
      if (w.count > (weightBytes_ - std::min(offset, weightBytes_)) / size)
        return fail(where + ": the weights file ends before it (" + std::to_string(weightBytes_) +
                    " bytes)");
      offset += w.count * size;
      if (!weightsByName_.emplace(*name, std::move(w)).second)
        return fail(where + " is listed twice");
    }
    if (offset != weightBytes_)
      return fail("the weights file is " + std::to_string(weightBytes_) +
                  " bytes, its manifest lists " + std::to_string(offset));
    return true;
  }

  // ---- the nodes

  bool readNode(const Json& j, int index) {
    const std::string where = "node " + std::to_string(index);
    const std::string* name = text(member(j, "name"));
    const std::string* op = text(member(j, "op"));
    if (!name || name->empty() || name->size() > kMaxNameBytes)
      return fail(where + ": no name, or too long a one");
    if (!op || op->empty() || op->size() > kMaxNameBytes)
      return fail(where + " (\"" + printable(*name) + "\"): no operator");
    TfNode n;
    n.name = *name;
    n.op = *op;
    if (const Json* in = member(j, "input")) {
      if (!in->is_array() || in->size() > kMaxNodeInputs)
        return fail(where + " (\"" + printable(*name) + "\"): its inputs are not a short list");
      for (const Json& e : *in) {
        const std::string* s = text(&e);
        if (!s || s->empty() || s->size() > kMaxNameBytes)
          return fail(where + " (\"" + printable(*name) + "\"): an input is not a name");
        if ((*s)[0] == '^') continue;  // an order between nodes, not data
        // "name" or "name:k", output k of that node.
        const std::size_t colon = s->rfind(':');
        int64_t port = 0;
        std::string source = *s;
        if (colon != std::string::npos) {
          const auto [end, ec] =
              std::from_chars(s->data() + colon + 1, s->data() + s->size(), port);
          if (ec == std::errc() && end == s->data() + s->size() && colon + 1 < s->size()) {
            source = s->substr(0, colon);
          } else {
            port = 0;
          }
        }
        n.inputs.emplace_back(std::move(source), port);
      }
    }
    if (const Json* attr = member(j, "attr")) {
      if (!attr->is_object()) return fail(where + " (\"" + printable(*name) + "\"): attr");
      n.attr = attr;
    }
    if (!indexByName_.emplace(n.name, index).second)
      return fail(where + ": the name \"" + printable(n.name) + "\" is used twice");
    nodes_.push_back(std::move(n));
    return true;
  }

  // The node an input of node `i` reads: its index, or -1 with a message.
  int source(int i, std::size_t k) {
    const auto& [name, port] = nodes_[i].inputs[k];
    const auto it = indexByName_.find(name);
    if (it == indexByName_.end()) {
      fail(i, "input \"" + printable(name) + "\" is not a node");
      return -1;
    }
    if (port != 0) {
      fail(i, "reads output " + std::to_string(port) + " of \"" + printable(name) + "\"");
      return -1;
    }
    return it->second;
  }

  // The inputs of node `i` that carry tensors to convert: not constants, and not the size of a
  // resize (which is matched as a whole, see resizeFactor).
  std::vector<std::size_t> tensorInputs(int i) const {
    std::vector<std::size_t> out;
    const TfNode& n = nodes_[i];
    const std::size_t count =
        n.op == "ResizeBilinear" ? std::min<std::size_t>(1, n.inputs.size()) : n.inputs.size();
    for (std::size_t k = 0; k < count; ++k) {
      const auto it = indexByName_.find(n.inputs[k].first);
      if (it == indexByName_.end() || nodes_[it->second].op != "Const") out.push_back(k);
    }
    return out;
  }

  // The nodes the outputs depend on, each after the ones it reads; refuses a cycle.
  bool dependencyOrder(const std::vector<std::string>& outputs, std::vector<int>* order) {
    std::vector<char> state(nodes_.size(), 0);  // 1: being visited, 2: done
    struct Frame {
      int node;
      std::vector<std::size_t> inputs;
      std::size_t next;
    };
    std::vector<Frame> stack;
    for (const std::string& name : outputs) {
      const auto it = indexByName_.find(name);
      if (it == indexByName_.end())
        return fail("the graph has no node \"" + printable(name) + "\"");
      if (state[it->second]) continue;
      state[it->second] = 1;
      stack.push_back({it->second, tensorInputs(it->second), 0});
      while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next < f.inputs.size()) {
          const int s = source(f.node, f.inputs[f.next++]);
          if (s < 0) return false;
          if (state[s] == 1) return fail(f.node, "the graph has a cycle");
          if (state[s] == 0) {
            state[s] = 1;
            stack.push_back({s, tensorInputs(s), 0});
          }
          continue;
        }
        state[f.node] = 2;
        order->push_back(f.node);
        stack.pop_back();
      }
    }
    return true;
  }

  // ---- attributes

  const Json* attribute(int i, const char* name) const {
    return nodes_[i].attr ? member(*nodes_[i].attr, name) : nullptr;
  }

  // Refuses attributes outside `known` (annotations starting with '_' aside).
  bool onlyAttributes(int i, std::initializer_list<const char*> known) {
    if (!nodes_[i].attr) return true;
    for (const auto& item : nodes_[i].attr->items()) {
      const std::string& key = item.key();
      if (!key.empty() && key[0] == '_') continue;
      if (std::none_of(known.begin(), known.end(), [&](const char* k) { return key == k; }))
        return fail(i, "attribute \"" + printable(key, 64) + "\" is not supported");
    }
    return true;
  }

  // A string attribute ("s", base64); `fallback` when absent, null for a required one.
  bool textAttribute(int i, const char* name, const char* fallback, std::string* out) {
    const Json* a = attribute(i, name);
    if (!a) {
      if (!fallback) return fail(i, std::string("attribute \"") + name + "\" is missing");
      *out = fallback;
      return true;
    }
    const std::string* s = text(member(*a, "s"));
    if (!s || !decodeBase64(*s, out)) return fail(i, std::string(name) + " is not text");
    return true;
  }

  bool boolAttribute(int i, const char* name, bool fallback, bool* out) {
    const Json* a = attribute(i, name);
    *out = fallback;
    if (!a) return true;
    const Json* b = member(*a, "b");
    if (!b || !b->is_boolean()) return fail(i, std::string(name) + " is not true or false");
    *out = b->get<bool>();
    return true;
  }

  // A list attribute ("list": {"i": [...]} or {"s": [...]}); empty when absent.
  bool listAttribute(int i, const char* name, const char* kind, const Json** out) {
    *out = nullptr;
    const Json* a = attribute(i, name);
    if (!a) return true;
    const Json* list = member(*a, "list");
    if (!list || !list->is_object()) return fail(i, std::string(name) + " is not a list");
    const Json* items = member(*list, kind);
    if (items && (!items->is_array() || items->size() > kMaxNodeInputs))
      return fail(i, std::string(name) + " is not a short list");
    *out = items;
    return true;
  }

  bool intsAttribute(int i, const char* name, std::vector<int64_t>* out) {
    out->clear();
    const Json* items = nullptr;
    if (!listAttribute(i, name, "i", &items)) return false;
    if (!items) return true;
    for (const Json& e : *items) {
      const std::optional<int64_t> v = integer(e);
      if (!v) return fail(i, std::string(name) + " holds a value that is not an integer");
      out->push_back(*v);
    }
    return true;
  }

  bool textsAttribute(int i, const char* name, std::vector<std::string>* out) {
    out->clear();
    const Json* items = nullptr;
    if (!listAttribute(i, name, "s", &items)) return false;
    if (!items) return true;
    for (const Json& e : *items) {
      std::string s;
      if (!text(&e) || !decodeBase64(*text(&e), &s))
        return fail(i, std::string(name) + " holds a value that is not text");
      out->push_back(std::move(s));
    }
    return true;
  }

  // The data type an attribute names ("DT_FLOAT"); `fallback` when absent.
  bool typeAttribute(int i, const char* name, const char* fallback, std::string* out) {
    const Json* a = attribute(i, name);
    if (!a) {
      *out = fallback;
      return true;
    }
    const std::string* t = text(member(*a, "type"));
    if (!t) return fail(i, std::string(name) + " is not a data type");
    *out = *t;
    return true;
  }

  bool floatType(int i) {
    std::string t;
    if (!typeAttribute(i, "T", "DT_FLOAT", &t)) return false;
    return t == "DT_FLOAT" || fail(i, "data type " + printable(t, 32) + " is not supported");
  }

  // ---- constants

  // The weight a Const input of node `i` names, or null with a message.
  const Weight* constantInput(int i, std::size_t k, const char* what) {
    if (k >= nodes_[i].inputs.size()) {
      fail(i, std::string("no ") + what);
      return nullptr;
    }
    const int s = source(i, k);
    if (s < 0) return nullptr;
    if (nodes_[s].op != "Const") {
      fail(i, std::string("the ") + what + " is not a constant");
      return nullptr;
    }
    const auto it = weightsByName_.find(nodes_[s].name);
    if (it == weightsByName_.end()) {
      fail(i, std::string("the ") + what + " \"" + printable(nodes_[s].name) +
                  "\" has no data in the weights file");
      return nullptr;
    }
    return &it->second;
  }

  // A float weight's values, widened from float16 where stored so; null with a message for an
  // integer or a value that is not finite.
  std::shared_ptr<Tensor> floats(int i, const Weight& w, const char* what) {
    auto t = std::make_shared<Tensor>();
    t->dims = w.shape;
    t->floats.resize(w.count);
    if (!widen(i, w, what, t->floats.data())) return nullptr;
    return t;
  }

  // The same into `out`, which holds w.count floats.
  bool widen(int i, const Weight& w, const char* what, float* out) {
    if (w.type == Weight::Type::kInt32)
      return fail(i, std::string("the ") + what + " holds integers");
    const unsigned char* at = weights_ + w.offset;
    bool finite = true;
    if (w.type == Weight::Type::kFloat16) {
      finite = widenHalf(at, out, w.count);
    } else {
      if (w.count) std::memcpy(out, at, w.count * sizeof(float));
      finite = allFinite(out, w.count);
    }
    return finite || fail(i, std::string("the ") + what + " holds a value that is not finite");
  }

  std::optional<std::vector<int64_t>> ints(int i, const Weight& w, const char* what) {
    if (w.type != Weight::Type::kInt32) {
      fail(i, std::string("the ") + what + " does not hold integers");
      return std::nullopt;
    }
    std::vector<int64_t> out(w.count);
    for (std::size_t k = 0; k < w.count; ++k) {
      int32_t v;
      std::memcpy(&v, weights_ + w.offset + 4 * k, 4);
      out[k] = v;
    }
    return out;
  }

  // ---- building the graph

  int newValue(const std::string& name, std::shared_ptr<const Tensor> constant = nullptr) {
    if (graph_->values.size() >= static_cast<std::size_t>(kMaxValues))
      throw std::length_error("too many values");
    graph_->values.push_back(Value{name, std::move(constant), -1});
    return static_cast<int>(graph_->values.size()) - 1;
  }

  int scalar(const std::string& name, float v) {
    auto t = std::make_shared<Tensor>();
    t->floats = {v};
    return newValue(name, std::move(t));
  }

  // A node of the runner reading `inputs` and writing a new value named `name`.
  Node& addNode(OpKind kind, int tfIndex, const std::string& name, std::vector<int> inputs) {
    Node n;
    n.kind = kind;
    n.name = nodes_[tfIndex].name;
    n.index = tfIndex;
    n.inputs = std::move(inputs);
    n.outputs = {newValue(name)};
    graph_->nodes.push_back(std::move(n));
    return graph_->nodes.back();
  }

  // The tensor that input k of node `i` carries, converted: the input or an activation.
  const Produced* operand(int i, std::size_t k) {
    if (k >= nodes_[i].inputs.size()) {
      fail(i, "an input is missing");
      return nullptr;
    }
    const int s = source(i, k);
    if (s < 0) return nullptr;
    const Produced& p = produced_[s];
    if (p.kind == Produced::Kind::kNone) {
      fail(i, "input \"" + printable(nodes_[s].name) + "\" is not a tensor the runner computes");
      return nullptr;
    }
    return &p;
  }

  // The value an operator reads for `p`: an activation, or the input once its normalisation is
  // settled (one normalisation for the whole graph).
  int activation(int i, const Produced& p) {
    if (p.padded()) {
      fail(i, "reads a padded tensor (only a convolution or a pooling may)");
      return -1;
    }
    if (p.kind == Produced::Kind::kActivation) return p.value;
    if (!normalised_) {
      for (int c = 0; c < 3; ++c) {
        model_.inputScale[c] = static_cast<float>(p.scale[c]);
        model_.inputOffset[c] = static_cast<float>(p.offset[c]);
      }
      normalised_ = true;
      scale_ = p.scale;
      offset_ = p.offset;
    } else if (p.scale != scale_ || p.offset != offset_) {
      fail(i, "the input is normalised in two ways");
      return -1;
    }
    return p.value;
  }

  bool convert(int i) {
    const std::string& op = nodes_[i].op;
    if (op == "Placeholder") return placeholder(i);
    if (op == "Cast") return cast(i);
    if (op == "_FusedConv2D" || op == "FusedDepthwiseConv2dNative" ||
        op == "DepthwiseConv2dNative" || op == "Conv2D")
      return conv(i);
    if (op == "Transpose") return transpose(i);
    if (op == "Pad" || op == "PadV2") return pad(i);
    if (op == "MaxPool") return maxPool(i);
    if (op == "ConcatV2") return concat(i);
    if (op == "LeakyRelu") return leakyRelu(i);
    if (op == "AddV2" || op == "Add" || op == "Sub" || op == "Mul" || op == "RealDiv")
      return arithmetic(i);
    if (op == "ResizeBilinear") return resize(i);
    if (op == "Relu" || op == "Relu6" || op == "Sigmoid" || op == "Identity") return unary(i);
    return fail(i, "operator " + printable(op, 64) + " is not supported");
  }

  bool placeholder(int i) {
    if (!onlyAttributes(i, {"dtype", "shape"})) return false;
    if (graph_->input >= 0) return fail(i, "the graph has more than one input");
    std::string type;
    if (!typeAttribute(i, "dtype", "DT_FLOAT", &type)) return false;
    if (type != "DT_FLOAT" && type != "DT_INT32")
      return fail(i, "an input of type " + printable(type, 32) + " is not supported");
    // NHWC: one picture (or any number), any size, three channels; or NCHW, as a graph converted
    // from another framework takes it.
    const Json* shape = attribute(i, "shape");
    bool nchw = false;
    const Json* s = shape ? member(*shape, "shape") : nullptr;
    const Json* dims = s ? member(*s, "dim") : nullptr;
    if (dims) {
      if (!dims->is_array() || dims->size() != 4) return fail(i, "the input is not 4-d");
      std::array<int64_t, 4> d{};
      for (std::size_t k = 0; k < 4; ++k) {
        // An open dimension is -1, or has no size.
        const Json* size = member((*dims)[k], "size");
        const std::optional<int64_t> v = size ? integer(*size) : std::optional<int64_t>(-1);
        if (!v || *v < -1 || *v == 0 || *v > kMaxDim)
          return fail(i, "an input dimension is out of range");
        d[k] = *v;
      }
      nchw = d[1] == 3 && d[3] != 3;
      if ((d[0] != -1 && d[0] != 1) || (d[3] != 3 && !nchw))
        return fail(i, "the input is not one RGB picture");
      graph_->inputDims = nchw ? std::array<int64_t, 4>{1, 3, d[2], d[3]}
                               : std::array<int64_t, 4>{1, 3, d[1], d[2]};
    } else {
      graph_->inputDims = {1, 3, -1, -1};
    }
    Produced& p = produced_[i];
    p.kind = Produced::Kind::kInput;
    p.value = graph_->input = newValue(nodes_[i].name);
    p.channels = 3;
    p.nchw = nchw;
    return true;
  }

  bool cast(int i) {
    if (!onlyAttributes(i, {"SrcT", "DstT", "Truncate"})) return false;
    std::string to;
    if (!typeAttribute(i, "DstT", "", &to)) return false;
    const Produced* in = operand(i, 0);
    if (!in) return false;
    if (to != "DT_FLOAT") return fail(i, "a cast to " + printable(to, 32) + " is not supported");
    produced_[i] = *in;  // the runner computes in float32 throughout
    return true;
  }

  // Relu and Relu6 as the runner's Relu and Clip(0, 6); Sigmoid; Identity as its input.
  bool unary(int i) {
    if (!onlyAttributes(i, {"T"}) || !floatType(i)) return false;
    const Produced* in = operand(i, 0);
    if (!in) return false;
    const std::string& op = nodes_[i].op;
    if (op == "Identity") {
      produced_[i] = *in;
      return true;
    }
    const int x = activation(i, *in);
    if (x < 0) return false;
    const std::string& name = nodes_[i].name;
    int out;
    if (op == "Relu6") {
      out = addNode(OpKind::kClip, i, name, {x, scalar(name + "/min", 0), scalar(name + "/max", 6)})
                .outputs[0];
    } else {
      out = addNode(op == "Relu" ? OpKind::kRelu : OpKind::kSigmoid, i, name, {x}).outputs[0];
    }
    Produced& p = produced_[i];
    p = *in;
    p.kind = Produced::Kind::kActivation;
    p.value = out;
    p.biasless = -1;
    return true;
  }

  // LeakyRelu, with its slope.
  bool leakyRelu(int i) {
    if (!onlyAttributes(i, {"T", "alpha"}) || !floatType(i)) return false;
    const Json* a = attribute(i, "alpha");
    const Json* f = a ? member(*a, "f") : nullptr;
    if (!f || !f->is_number() || !std::isfinite(f->get<double>()))
      return fail(i, "the slope (alpha) is not a number");
    const Produced* in = operand(i, 0);
    if (!in) return false;
    const int x = activation(i, *in);
    if (x < 0) return false;
    Node& n = addNode(OpKind::kLeakyRelu, i, nodes_[i].name, {x});
    n.alpha = static_cast<float>(f->get<double>());
    Produced& p = produced_[i];
    p = *in;
    p.kind = Produced::Kind::kActivation;
    p.value = n.outputs[0];
    p.biasless = -1;
    return true;
  }

  // A Transpose between NCHW and NHWC: the same values for the runner, in TensorFlow's other
  // order.
  bool transpose(int i) {
    if (!onlyAttributes(i, {"T", "Tperm"}) || !floatType(i)) return false;
    if (nodes_[i].inputs.size() != 2) return fail(i, "takes two inputs");
    const Produced* in = operand(i, 0);
    const Weight* w = in ? constantInput(i, 1, "permutation") : nullptr;
    const auto perm = w ? ints(i, *w, "permutation") : std::nullopt;
    if (!perm) return false;
    const std::vector<int64_t> toNhwc{0, 2, 3, 1}, toNchw{0, 3, 1, 2};
    if (!(in->nchw ? *perm == toNhwc : *perm == toNchw))
      return fail(i, "only a transpose between NCHW and NHWC is supported");
    Produced& p = produced_[i];
    p = *in;
    p.nchw = !in->nchw;
    p.biasless = -1;
    return true;
  }

  // The spatial pads of a Pad's paddings ([4, 2]: before and after each dimension) in the
  // tensor's order of dimensions, as top, left, bottom, right; none on the batch or channels.
  bool spatialPads(int i, const Produced& in, std::array<int64_t, 4>* pads) {
    const Weight* w = constantInput(i, 1, "paddings");
    const auto v = w ? ints(i, *w, "paddings") : std::nullopt;
    if (!v) return false;
    if (v->size() != 8) return fail(i, "the paddings are not before and after 4 dimensions");
    const std::size_t rows = in.nchw ? 2 : 1;  // the first spatial dimension
    for (std::size_t d = 0; d < 4; ++d) {
      const bool spatial = d == rows || d == rows + 1;
      for (std::size_t e = 0; e < 2; ++e) {
        const int64_t n = (*v)[2 * d + e];
        if (n < 0 || n > kMaxPad || (!spatial && n != 0))
          return fail(i, "only spatial padding up to " + std::to_string(kMaxPad) + " is supported");
      }
    }
    *pads = {(*v)[2 * rows], (*v)[2 * rows + 2], (*v)[2 * rows + 1], (*v)[2 * rows + 3]};
    return true;
  }

  // Pad (zeros) and PadV2 (zeros, or the lowest value before a pooling): kept with the tensor
  // for the convolution or pooling that reads it.
  bool pad(int i) {
    if (!onlyAttributes(i, {"T", "Tpaddings"}) || !floatType(i)) return false;
    const bool v2 = nodes_[i].op == "PadV2";
    if (nodes_[i].inputs.size() != (v2 ? 3u : 2u)) return fail(i, "the wrong number of inputs");
    const Produced* in = operand(i, 0);
    if (!in) return false;
    std::array<int64_t, 4> pads{};
    if (!spatialPads(i, *in, &pads)) return false;
    bool lowest = false;
    if (v2) {
      const Weight* w = constantInput(i, 2, "pad value");
      if (!w) return false;
      if (w->type == Weight::Type::kInt32 || w->count != 1)
        return fail(i, "the pad value is not one float");
      // Read as stored: the lowest value is no finite weight.
      float v = 0;
      if (w->type == Weight::Type::kFloat16) {
        std::uint16_t bits = 0;
        std::memcpy(&bits, weights_ + w->offset, sizeof bits);
        v = halfToFloat(bits);
      } else {
        std::memcpy(&v, weights_ + w->offset, sizeof v);
      }
      lowest = v == -std::numeric_limits<float>::infinity();
      if (!lowest && v != 0) return fail(i, "only zeros or the lowest value may pad");
    }
    if (in->padded() && in->lowestPads != lowest) return fail(i, "pads with two values");
    Produced& p = produced_[i];
    p = *in;
    for (std::size_t k = 0; k < 4; ++k) p.pads[k] += pads[k];
    p.lowestPads = lowest;
    p.biasless = -1;
    return true;
  }

  // AddV2 of two tensors of one size (or a bias, after a convolution); a constant added, taken,
  // multiplied or divided on the input, which is its normalisation.
  bool arithmetic(int i) {
    if (!onlyAttributes(i, {"T"}) || !floatType(i)) return false;
    const std::string& op = nodes_[i].op;
    if (nodes_[i].inputs.size() != 2) return fail(i, "takes two inputs");
    const std::vector<std::size_t> tensors = tensorInputs(i);
    if (tensors.size() == 2) {
      if (op != "AddV2" && op != "Add") return fail(i, "only the sum of two tensors is supported");
      const Produced* a = operand(i, 0);
      const Produced* b = a ? operand(i, 1) : nullptr;
      if (!b) return false;
      if (a->stride != b->stride || a->nchw != b->nchw)
        return fail(i, "adds tensors of different sizes or orders");
      const int va = activation(i, *a);
      const int vb = va < 0 ? -1 : activation(i, *b);
      if (vb < 0) return false;
      Produced& p = produced_[i];
      p = *a;
      p.kind = Produced::Kind::kActivation;
      p.value = addNode(OpKind::kAdd, i, nodes_[i].name, {va, vb}).outputs[0];
      p.biasless = -1;
      return true;
    }
    if (tensors.size() != 1) return fail(i, "computes on constants only");
    const std::size_t k = tensors[0];
    const Produced* in = operand(i, k);
    if (!in) return false;
    if (in->biasless >= 0 && (op == "AddV2" || op == "Add")) return addBias(i, k, *in);
    if (in->kind != Produced::Kind::kInput)
      return fail(i, "only the input's normalisation may use a constant operand");
    if (k != 0 && (op == "Sub" || op == "RealDiv"))
      return fail(i, "the input must be the first operand");
    const Weight* w = constantInput(i, 1 - k, "operand");
    if (!w) return false;
    const auto c = floats(i, *w, "operand");
    if (!c) return false;
    // A scalar, or one value per channel ([3], [1, 3], [1, 1, 1, 3]).
    const bool perChannel = c->floats.size() == 3 && !c->dims.empty() && c->dims.back() == 3;
    if (c->floats.size() != 1 && !perChannel)
      return fail(i, "the operand is neither one value nor one per channel");
    Produced p = *in;
    for (int ch = 0; ch < 3; ++ch) {
      const double v = c->floats[perChannel ? ch : 0];
      if (op == "Sub") {
        p.offset[ch] -= v;
      } else if (op == "AddV2" || op == "Add") {
        p.offset[ch] += v;
      } else if (op == "Mul") {
        p.scale[ch] *= v;
        p.offset[ch] *= v;
      } else {
        if (v == 0) return fail(i, "divides by 0");
        p.scale[ch] /= v;
        p.offset[ch] /= v;
      }
    }
    produced_[i] = p;
    return true;
  }

  // A sliding window's strides, dilations and pads (SAME, or VALID with the pads a Pad before it
  // left on `in`), and the output's stride in input pixels into `p`. A VALID window whose pads
  // leave the output size at the input's over the stride keeps the sizes dividing; another one
  // with a stride does not.
  bool slide(int i, const Produced& in, const std::string& padding,
             const std::vector<int64_t>& strides, const std::vector<int64_t>& dilations,
             Window* win, Produced* p) {
    for (int a = 0; a < 2; ++a) {
      const int64_t s = strides[1 + a], d = dilations[1 + a];
      const int64_t k = win->kernel[a];
      if (s < 1 || s > kMaxStride || d < 1 || d > kMaxDilation || (s > 1 && d > 1))
        return fail(i, "a stride or dilation is out of range");
      win->strides[a] = s;
      win->dilations[a] = d;
      p->stride[a] = checkedMul(in.stride[a], s);
      const int64_t extent = d * (k - 1) + 1;
      if (padding == "SAME") {
        // TensorFlow pads max(extent - s, 0) in all for an input size that s divides, the
        // larger half after: true here for every size the runner is given.
        if (p->stride[a] < 1 || kTfjsSizeMultiple % p->stride[a] != 0)
          return fail(i, "SAME padding at this depth needs sizes that are multiples of more than " +
                             std::to_string(kTfjsSizeMultiple));
        const int64_t total = std::max<int64_t>(extent - s, 0);
        if (total > 2 * kMaxPad) return fail(i, "the padding is too large");
        win->pads[a] = total / 2;
        win->pads[2 + a] = total - total / 2;
        continue;
      }
      win->pads[a] = in.pads[a];
      win->pads[2 + a] = in.pads[2 + a];
      const int64_t total = in.pads[a] + in.pads[2 + a];
      const bool divides = total >= extent - s && total < extent;
      if (!divides && (s > 1 || total > 0)) {
        // VALID drops what the last window does not reach: the sizes no longer divide.
        p->stride[a] = -1;
      }
    }
    return true;
  }

  // MaxPool, NHWC, over height and width.
  bool maxPool(int i) {
    if (!onlyAttributes(i,
                        {"T", "ksize", "strides", "padding", "data_format", "explicit_paddings"}) ||
        !floatType(i))
      return false;
    std::string format, padding;
    std::vector<int64_t> ksize, strides, explicitPads;
    if (!textAttribute(i, "data_format", "NHWC", &format) ||
        !textAttribute(i, "padding", nullptr, &padding) || !intsAttribute(i, "ksize", &ksize) ||
        !intsAttribute(i, "strides", &strides) ||
        !intsAttribute(i, "explicit_paddings", &explicitPads))
      return false;
    if (format != "NHWC" || (padding != "SAME" && padding != "VALID") || !explicitPads.empty())
      return fail(i, "only NHWC pooling with SAME or VALID padding is supported");
    if (ksize.size() != 4 || ksize[0] != 1 || ksize[3] != 1 || strides.size() != 4 ||
        strides[0] != 1 || strides[3] != 1)
      return fail(i, "the window must be over height and width only");
    if (ksize[1] < 1 || ksize[1] > kMaxKernel || ksize[2] < 1 || ksize[2] > kMaxKernel)
      return fail(i, "the window is too large");
    const Produced* in = operand(i, 0);
    if (!in) return false;
    if (in->nchw) return fail(i, "the input is NCHW, the pooling NHWC");
    if (in->padded() && (!in->lowestPads || padding != "VALID"))
      return fail(i, "a pooling reads only its own lowest-value pads, with VALID padding");
    Window win;
    win.kernel = {ksize[1], ksize[2]};
    Produced p = *in;
    p.pads = {0, 0, 0, 0};
    if (!slide(i, *in, padding, strides, {1, 1, 1, 1}, &win, &p)) return false;
    const int x = activation(i, p);
    if (x < 0) return false;
    Node& n = addNode(OpKind::kMaxPool, i, nodes_[i].name, {x});
    n.window = win;
    p.kind = Produced::Kind::kActivation;
    p.value = n.outputs[0];
    p.biasless = -1;
    produced_[i] = p;
    return true;
  }

  // ConcatV2 of tensors of one size along their channels.
  bool concat(int i) {
    if (!onlyAttributes(i, {"T", "N", "Tidx"}) || !floatType(i)) return false;
    const std::size_t count = nodes_[i].inputs.size();
    if (count < 2) return fail(i, "joins nothing");
    const Weight* w = constantInput(i, count - 1, "axis");
    const auto axis = w ? ints(i, *w, "axis") : std::nullopt;
    if (!axis) return false;
    if (axis->size() != 1) return fail(i, "the axis is not one number");
    std::vector<int> values;
    Produced p;
    for (std::size_t k = 0; k + 1 < count; ++k) {
      const Produced* in = operand(i, k);
      if (!in) return false;
      if (k == 0) p = *in;
      if (in->nchw != p.nchw || in->stride != p.stride)
        return fail(i, "joins tensors of different sizes or orders");
      const int x = activation(i, *in);
      if (x < 0) return false;
      values.push_back(x);
      if (k > 0) p.channels += in->channels;
    }
    const int64_t a = (*axis)[0];
    if (!(p.nchw ? a == 1 || a == -3 : a == 3 || a == -1))
      return fail(i, "only a join along the channels is supported");
    Node& n = addNode(OpKind::kConcat, i, nodes_[i].name, values);
    n.axis = 1;
    p.kind = Produced::Kind::kActivation;
    p.value = n.outputs[0];
    p.biasless = -1;
    produced_[i] = p;
    return true;
  }

  // A constant of one value per channel added to a convolution's result, which nothing else
  // reads: the convolution's bias.
  bool addBias(int i, std::size_t k, const Produced& in) {
    const int s = source(i, k);
    if (s < 0) return false;
    if (users_[static_cast<std::size_t>(s)] != 1 || in.nchw)
      return fail(i, "only the bias of a convolution, along NHWC's channels, may be added");
    const Weight* w = constantInput(i, 1 - k, "bias");
    auto bias = w ? floats(i, *w, "bias") : nullptr;
    if (!bias) return false;
    if (static_cast<int64_t>(bias->floats.size()) != in.channels ||
        (!bias->dims.empty() && bias->dims.back() != in.channels))
      return fail(i, "the bias does not have one value per channel");
    bias->dims = {in.channels};
    const int b = newValue(nodes_[i].name + "/bias", std::move(bias));
    graph_->nodes[static_cast<std::size_t>(in.biasless)].inputs.push_back(b);
    Produced& p = produced_[i];
    p = in;
    p.biasless = -1;
    return true;
  }

  bool conv(int i) {
    const std::string& op = nodes_[i].op;
    const bool depthwise = op == "FusedDepthwiseConv2dNative" || op == "DepthwiseConv2dNative";
    const bool fused = op == "_FusedConv2D" || op == "FusedDepthwiseConv2dNative";
    if (fused) {
      if (!onlyAttributes(
              i, {"T", "strides", "padding", "data_format", "dilations", "explicit_paddings",
                  "fused_ops", "num_args", "epsilon", "leakyrelu_alpha", "use_cudnn_on_gpu"}))
        return false;
    } else if (!onlyAttributes(i, {"T", "strides", "padding", "data_format", "dilations",
                                   "explicit_paddings", "use_cudnn_on_gpu"})) {
      return false;
    }
    if (!floatType(i)) return false;
    std::string format, padding;
    std::vector<int64_t> strides, dilations, explicitPads;
    std::vector<std::string> fusedOps;
    if (!textAttribute(i, "data_format", "NHWC", &format) ||
        !textAttribute(i, "padding", nullptr, &padding) || !intsAttribute(i, "strides", &strides) ||
        !intsAttribute(i, "dilations", &dilations) ||
        !intsAttribute(i, "explicit_paddings", &explicitPads) ||
        !textsAttribute(i, "fused_ops", &fusedOps))
      return false;
    if (format != "NHWC")
      return fail(i, "data format " + printable(format, 16) + " is not supported");
    if (padding != "SAME" && padding != "VALID")
      return fail(i, "padding " + printable(padding, 16) + " is not supported");
    if (!explicitPads.empty()) return fail(i, "explicit padding is not supported");
    if (strides.empty()) strides = {1, 1, 1, 1};
    if (dilations.empty()) dilations = {1, 1, 1, 1};
    if (strides.size() != 4 || strides[0] != 1 || strides[3] != 1 || dilations.size() != 4 ||
        dilations[0] != 1 || dilations[3] != 1)
      return fail(i, "strides and dilations must be over height and width only");
    bool relu = false, relu6 = false;
    if (fused) {
      const Json* args = attribute(i, "num_args");
      const std::optional<int64_t> n =
          args && member(*args, "i") ? integer(*member(*args, "i")) : std::nullopt;
      if (fusedOps.empty() || fusedOps[0] != "BiasAdd" || fusedOps.size() > 2 || !n || *n != 1)
        return fail(i, "only a bias, and a Relu or Relu6 after it, may be fused");
      if (fusedOps.size() == 2) {
        relu = fusedOps[1] == "Relu";
        relu6 = fusedOps[1] == "Relu6";
        if (!relu && !relu6)
          return fail(i, "fused " + printable(fusedOps[1], 32) + " is not supported");
      }
    } else if (!fusedOps.empty()) {
      return fail(i, "fused operations");
    }
    if (nodes_[i].inputs.size() != (fused ? 3u : 2u)) return fail(i, "the wrong number of inputs");

    const Produced* in = operand(i, 0);
    if (!in) return false;
    if (in->nchw) return fail(i, "the input is NCHW, the convolution NHWC");
    if (in->padded() && (in->lowestPads || padding != "VALID"))
      return fail(i, "a padded input is only read with VALID padding");
    const Weight* filterWeight = constantInput(i, 1, "filter");
    if (!filterWeight) return false;
    const std::vector<int64_t>& f = filterWeight->shape;
    if (f.size() != 4 || f[0] < 1 || f[0] > kMaxKernel || f[1] < 1 || f[1] > kMaxKernel ||
        f[2] < 1 || f[3] < 1)
      return fail(i, "the filter is not kernel height × width × input × output channels");
    const int64_t kh = f[0], kw = f[1], ci = f[2];
    const int64_t co = depthwise ? checkedMul(ci, f[3]) : f[3];
    if (co < 1 || co > kMaxDim) return fail(i, "too many output channels");
    std::shared_ptr<Tensor> bias;
    if (fused) {
      const Weight* b = constantInput(i, 2, "bias");
      if (!b || !(bias = floats(i, *b, "bias"))) return false;
      if (bias->dims.size() != 1 || bias->dims[0] != co)
        return fail(i, "the bias does not have one value per output channel");
    }

    Window win;
    win.kernel = {kh, kw};
    Produced p = *in;
    p.pads = {0, 0, 0, 0};
    if (!slide(i, *in, padding, strides, dilations, &win, &p)) return false;
    // HWIO (or H × W × channel × multiplier) to OIHW (or channel × multiplier, 1, H, W), through
    // one buffer kept for every filter.
    scratch_.resize(filterWeight->count);
    if (!widen(i, *filterWeight, "filter", scratch_.data())) return false;
    auto w = std::make_shared<Tensor>();
    const int64_t inPerGroup = depthwise ? 1 : ci;
    w->dims = {co, inPerGroup, kh, kw};
    w->floats.resize(filterWeight->count);
    const int64_t last = f[3];
    for (int64_t y = 0; y < kh; ++y)
      for (int64_t x = 0; x < kw; ++x)
        for (int64_t c = 0; c < ci; ++c)
          for (int64_t m = 0; m < last; ++m) {
            const float v = scratch_[static_cast<std::size_t>(((y * kw + x) * ci + c) * last + m)];
            const int64_t o = depthwise ? c * last + m : m;
            const int64_t from = depthwise ? 0 : c;
            w->floats[((o * inPerGroup + from) * kh + y) * kw + x] = v;
          }
    const int x = activation(i, p);
    if (x < 0) return false;
    const std::string& name = nodes_[i].name;
    std::vector<int> inputs{x, newValue(name + "/weights", std::move(w))};
    if (bias) inputs.push_back(newValue(name + "/bias", std::move(bias)));
    const bool act = relu || relu6;
    Node& n = addNode(OpKind::kConv, i, act ? name + "/conv" : name, std::move(inputs));
    n.window = win;
    n.group = depthwise ? ci : 1;
    int out = n.outputs[0];
    p.biasless = bias ? -1 : static_cast<int>(graph_->nodes.size()) - 1;
    p.channels = co;
    if (relu) out = addNode(OpKind::kRelu, i, name, {out}).outputs[0];
    if (relu6) {
      out =
          addNode(OpKind::kClip, i, name, {out, scalar(name + "/min", 0), scalar(name + "/max", 6)})
              .outputs[0];
    }
    p.kind = Produced::Kind::kActivation;
    p.value = out;
    produced_[i] = p;
    return true;
  }

  // The factors of a ResizeBilinear whose size is its input's height and width times constant
  // factors: Mul(StridedSlice(Shape(x), [1], [3], [1]), [a, b]); 0 when the size is not that.
  std::array<int64_t, 2> resizeFactor(int i) {
    const std::array<int64_t, 2> none{0, 0};
    const int mul = nodes_[i].inputs.size() == 2 ? source(i, 1) : -1;
    if (mul < 0 || nodes_[mul].op != "Mul" || nodes_[mul].inputs.size() != 2) return none;
    for (std::size_t k = 0; k < 2; ++k) {
      const int slice = source(mul, k);
      const int factors = source(mul, 1 - k);
      if (slice < 0 || factors < 0 || nodes_[slice].op != "StridedSlice" ||
          nodes_[factors].op != "Const" || nodes_[slice].inputs.size() != 4)
        continue;
      const int shape = source(slice, 0);
      if (shape < 0 || nodes_[shape].op != "Shape" || nodes_[shape].inputs.size() != 1 ||
          nodes_[shape].inputs[0] != nodes_[i].inputs[0])
        continue;
      for (const char* mask :
           {"begin_mask", "end_mask", "ellipsis_mask", "new_axis_mask", "shrink_axis_mask"}) {
        const Json* a = attribute(slice, mask);
        const Json* v = a ? member(*a, "i") : nullptr;
        if (a && (!v || integer(*v) != 0)) return none;
      }
      const std::vector<int64_t> want[3] = {{1}, {3}, {1}};
      for (std::size_t b = 0; b < 3; ++b) {
        const Weight* w = constantInput(slice, b + 1, "slice bound");
        const auto v = w ? ints(slice, *w, "slice bound") : std::nullopt;
        if (!v || *v != want[b]) return none;
      }
      const Weight* w = constantInput(mul, 1 - k, "factor");
      const auto v = w ? ints(mul, *w, "factor") : std::nullopt;
      if (!v || v->size() != 2) return none;
      return {(*v)[0], (*v)[1]};
    }
    return none;
  }

  bool resize(int i) {
    if (!onlyAttributes(i, {"T", "align_corners", "half_pixel_centers"}) || !floatType(i))
      return false;
    bool corners = false, halfPixel = false;
    if (!boolAttribute(i, "align_corners", false, &corners) ||
        !boolAttribute(i, "half_pixel_centers", false, &halfPixel))
      return false;
    if (corners || !halfPixel)
      return fail(i, "only half-pixel centres (without align_corners) are supported");
    const std::array<int64_t, 2> whole = resizeFactor(i);
    error_.clear();  // what a failed match left: the size's form is refused below
    const Produced* in = operand(i, 0);
    if (!in) return false;
    if (in->nchw) return fail(i, "the input is NCHW, the resize NHWC");
    // Whole factors up, or (a constant size only) whole divisors down.
    std::array<double, 2> factor{static_cast<double>(whole[0]), static_cast<double>(whole[1])};
    if (whole[0] == 0) factor = constantFactor(i, *in);
    Produced p = *in;
    for (int a = 0; a < 2; ++a) {
      const double f = factor[a];
      const bool up = f >= 1 && f <= kMaxScale && f == std::floor(f);
      const bool down = f > 0 && f < 1 && 1 / f <= kMaxScale && 1 / f == std::floor(1 / f);
      if (!up && !down)
        return fail(i, "the size must be the input's times or over whole factors up to " +
                           std::to_string(kMaxScale));
      if (up) {
        const auto k = static_cast<int64_t>(f);
        if (p.stride[a] < 1 || p.stride[a] % k != 0)
          return fail(i, "enlarges beyond the input's size");
        p.stride[a] /= k;
      } else {
        p.stride[a] = checkedMul(p.stride[a], static_cast<int64_t>(1 / f));
        if (p.stride[a] < 1 || kTfjsSizeMultiple % p.stride[a] != 0)
          return fail(i, "shrinks below what the input's sizes divide into");
      }
    }
    const int x = activation(i, *in);
    if (x < 0) return false;
    const std::string& name = nodes_[i].name;
    auto scales = std::make_shared<Tensor>();
    scales->dims = {4};
    scales->floats = {1, 1, static_cast<float>(factor[0]), static_cast<float>(factor[1])};
    // (A divisor's scale, 1/2 or 1/4, is exact in single precision; so is any whole one.)
    const int s = newValue(name + "/scales", std::move(scales));
    p.kind = Produced::Kind::kActivation;
    p.value = addNode(OpKind::kResize, i, name, {x, -1, s}).outputs[0];
    p.biasless = -1;
    produced_[i] = p;
    return true;
  }

  // The factors of a ResizeBilinear to a constant size, which a graph converted for one input
  // size holds: that size over the input's at the declared size of the graph's input (whole, or
  // one over a whole number); 0 when it is neither.
  std::array<double, 2> constantFactor(int i, const Produced& in) {
    const std::array<double, 2> none{0, 0};
    const int s = nodes_[i].inputs.size() == 2 ? source(i, 1) : -1;
    if (s < 0 || nodes_[s].op != "Const") return none;
    const Weight* w = constantInput(i, 1, "size");
    const auto size = w ? ints(i, *w, "size") : std::nullopt;
    error_.clear();
    if (!size || size->size() != 2) return none;
    std::array<double, 2> factor{};
    for (std::size_t a = 0; a < 2; ++a) {
      const int64_t declared = graph_->inputDims[2 + a];
      if (declared < 1 || in.stride[a] < 1 || (*size)[a] < 1 || (*size)[a] > kMaxDim) return none;
      // The input's size at the declared size, and the size asked for.
      const int64_t from = declared / in.stride[a], to = (*size)[a];
      if (from < 1 || declared % in.stride[a] != 0) return none;
      if (to % from == 0) {
        factor[a] = static_cast<double>(to / from);
      } else if (from % to == 0) {
        factor[a] = 1.0 / static_cast<double>(from / to);
      } else {
        return none;
      }
    }
    return factor;
  }

  // The graph's output: the tensors asked for, joined along the channels. Tensors at finer
  // strides than the coarsest are folded to it first, each f × f block of a channel's pixels
  // into f² channels of one pixel (channel c's pixel (dy, dx) of the block is channel
  // c × f² + dy × f + dx), by a grouped convolution whose weights are 1 at that pixel and 0
  // elsewhere: an exact copy.
  bool join(const std::vector<std::string>& outputs) {
    std::vector<int> values;
    int64_t coarsest = 0;
    for (const std::string& name : outputs) {
      const Produced& p = produced_[indexByName_.at(name)];
      if (p.stride[0] >= 1 && p.stride[0] == p.stride[1])
        coarsest = std::max(coarsest, p.stride[0]);
    }
    for (const std::string& name : outputs) {
      const int i = indexByName_.at(name);
      const Produced& p = produced_[i];
      if (p.kind != Produced::Kind::kActivation || p.padded())
        return fail(where(i) + ": the output is not computed from the input");
      if (outputs.size() == 1 || p.stride[0] == coarsest) {
        values.push_back(p.value);
        continue;
      }
      if (p.stride[0] < 1 || p.stride[0] != p.stride[1] || coarsest % p.stride[0] != 0 ||
          p.channels < 1)
        return fail(where(i) + ": the outputs' sizes are not whole multiples of one another");
      const int64_t f = coarsest / p.stride[0], blocks = f * f;
      if (f > kMaxStride || checkedMul(p.channels, blocks) < 0)
        return fail(where(i) + ": the outputs' sizes are too far apart");
      auto w = std::make_shared<Tensor>();
      w->dims = {p.channels * blocks, 1, f, f};
      w->floats.assign(static_cast<std::size_t>(p.channels * blocks * blocks), 0.0f);
      for (int64_t c = 0; c < p.channels * blocks; ++c) w->floats[c * blocks + c % blocks] = 1.0f;
      Node& n = addNode(OpKind::kConv, i, nodes_[i].name + "/folded",
                        {p.value, newValue(nodes_[i].name + "/fold", std::move(w))});
      n.window.kernel = {f, f};
      n.window.strides = {f, f};
      n.group = p.channels;
      values.push_back(n.outputs[0]);
    }
    if (values.empty()) return fail("no output was asked for");
    if (values.size() == 1) {
      graph_->output = values[0];
      return true;
    }
    Node& n = addNode(OpKind::kConcat, indexByName_.at(outputs[0]), "output", values);
    n.name = "output";
    n.axis = 1;
    graph_->output = n.outputs[0];
    return true;
  }

  const unsigned char* weights_;
  std::size_t weightBytes_;
  TfjsModel& model_;
  std::string& error_;
  std::unique_ptr<Graph> graph_;
  std::vector<TfNode> nodes_;
  std::unordered_map<std::string, int> indexByName_;
  std::unordered_map<std::string, Weight> weightsByName_;
  std::vector<Produced> produced_;  // per node
  std::vector<int> users_;          // per node: the inputs of other nodes that read it
  std::vector<float> scratch_;      // a filter as the file holds it
  bool normalised_ = false;
  std::array<double, 3> scale_{}, offset_{};
};

}  // namespace

bool readTfjs(std::string_view json, const void* weights, std::size_t weightBytes,
              const std::vector<std::string>& outputs, TfjsModel* model, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  error->clear();
  if (json.empty() || json.size() > kMaxTfjsGraphBytes) {
    *error = json.empty() ? "the graph is empty" : "the graph is too large";
    return false;
  }
  if (!weights && weightBytes > 0) {
    *error = "no weights";
    return false;
  }
  try {
    const Json root = Json::parse(json.begin(), json.end(), nullptr, /*allow_exceptions=*/false);
    if (root.is_discarded() || !root.is_object()) {
      *error = "the graph is not JSON, or is truncated";
      return false;
    }
    *model = TfjsModel();
    Reader reader(static_cast<const unsigned char*>(weights), weightBytes, model, error);
    if (reader.read(root, outputs)) return true;
  } catch (const std::bad_alloc&) {
    *error = "out of memory reading the model";
  } catch (const std::length_error&) {
    *error = "the model is too large";
  } catch (const nlohmann::json::exception& e) {
    *error = std::string("the graph is malformed: ") + e.what();
  }
  model->graph.reset();
  return false;
}

}  // namespace platform::net
