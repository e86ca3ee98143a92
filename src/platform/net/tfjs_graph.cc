/*
 * Turns a TensorFlow.js graph's JSON and its weights bytes into lookup tables, then answers
 * questions about single nodes while the graph is converted. read runs first: it lays the
 * manifest's weights over the bytes, stores the nodes by index and name, and counts how often each
 * is read. dependencyOrder then lists the nodes the outputs need, and the remaining methods fetch
 * their inputs, attributes and constant values. Failures leave a message through fail and come
 * back as false, null, -1 or an empty optional. Attributes and weights are not copied by read, so
 * the JSON and the bytes must outlive the queries.
 */
#include "platform/net/tfjs_graph.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <string_view>

#include "platform/net/half.h"

namespace platform::net::tfjs {
namespace {

// widen and ints copy weight bytes straight into float and int32_t, with no byte swap.
static_assert(std::endian::native == std::endian::little, "weights are read as little-endian");

constexpr std::size_t kMaxNameBytes = 4096;
// Caps the items of a list attribute too, see listAttribute.
constexpr std::size_t kMaxNodeInputs = 64;

// Base64 with padding (RFC 4648), as TensorFlow's JSON holds bytes; false for anything else.
bool decodeBase64(std::string_view text, std::string* out) {
  // '=' also maps to -1, so padding outside the last one or two places of the text is refused.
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
    // "TQ==" has pad 2 and gives one byte, "TWE=" has pad 1 and gives two. In "TQ=A" the last
    // character is not '=', so pad is 0 and the '=' is refused below.
    const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // Padded places count as zero bits, so a group still fills 24 bits and the shifts below hold
      // for it too.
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

// Takes null so that it can wrap member() directly: an absent key and a value of another kind both
// come out as null. The pointer leads into the JSON and lives as long as it does.
const std::string* text(const Json* j) {
  return j && j->is_string() ? &j->get_ref<const std::string&>() : nullptr;
}

}  // namespace

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// An integer written as a JSON number or, as protobuf's JSON writes 64-bit integers, as text.
std::optional<int64_t> integer(const Json& j) {
  if (j.is_number_integer()) return j.get<int64_t>();
  if (!j.is_string()) return std::nullopt;
  const std::string& s = j.get_ref<const std::string&>();
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so the end must be checked as well:
  // "12x" parses as 12 but is refused. A number beyond 64 bits is refused through ec.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The bytes are kept by pointer and read again by widen and ints, long after read has returned.
// `error` must not be null.
GraphFile::GraphFile(const unsigned char* weights, std::size_t weightBytes, std::string* error)
    : weights_(weights), weightBytes_(weightBytes), error_(*error) {}

bool GraphFile::read(const Json& root) {
  const Json* topology = member(root, "modelTopology");
  const Json* nodes = topology ? member(*topology, "node") : nullptr;
  if (!nodes || !nodes->is_array()) return fail("no modelTopology.node list");
  if (nodes->size() > static_cast<std::size_t>(kMaxNodes)) return fail("too many nodes");
  const Json* manifest = member(root, "weightsManifest");
  if (!manifest) return fail("no weightsManifest");
  if (!readManifest(*manifest)) return false;
  for (std::size_t i = 0; i < nodes->size(); ++i)
    if (!readNode((*nodes)[i], static_cast<int>(i))) return false;
  // Counted once all nodes are known, since an input may name a node further down the list. A node
  // that reads the same source twice counts twice. Unknown names are passed over here; source
  // reports them if the conversion gets to them.
  users_.assign(nodes_.size(), 0);
  for (const TfNode& n : nodes_) {
    for (const auto& [name, port] : n.inputs) {
      const auto it = indexByName_.find(name);
      if (it != indexByName_.end()) ++users_[static_cast<std::size_t>(it->second)];
    }
  }
  return true;
}

// Returns false so that a check can end with `return fail(...)`. A later message replaces an
// earlier one.
bool GraphFile::fail(const std::string& what) {
  error_ = what;
  return false;
}

// Looks the node up in nodes_, so it works only for nodes already stored; readNode builds its own
// prefix for that reason.
std::string GraphFile::where(int i) const {
  return "node " + std::to_string(i) + " (" + printable(nodes_[i].op, 64) + " \"" +
         printable(nodes_[i].name) + "\")";
}

bool GraphFile::fail(int i, const std::string& what) { return fail(where(i) + ": " + what); }

bool GraphFile::readManifest(const Json& manifest) {
  if (!manifest.is_array() || manifest.size() != 1)
    return fail("the weights manifest must have one group");
  const Json* paths = member(manifest[0], "paths");
  const Json* list = member(manifest[0], "weights");
  if (!paths || !paths->is_array() || paths->size() != 1 || !text(&(*paths)[0]))
    return fail("the weights must be in one file");
  if (!list || !list->is_array() || list->size() > static_cast<std::size_t>(kMaxValues))
    return fail("the weights manifest has no list of weights, or too long a one");
  // The manifest gives no offsets: weights lie back to back in list order. A float32 weight of
  // shape [2, 3] takes bytes 0 to 23, and a float16 one of shape [5] after it takes 24 to 33. One
  // wrong size would shift all the weights that follow.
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
      // Zero is allowed and gives a weight without elements.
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
    // Dividing the bytes left, instead of multiplying the count, cannot overflow. With 10 bytes in
    // the file and offset 4, (10 - 4) / 4 lets one float32 through.
    if (w.count > (weightBytes_ - std::min(offset, weightBytes_)) / size)
      return fail(where + ": the weights file ends before it (" + std::to_string(weightBytes_) +
                  " bytes)");
    offset += w.count * size;
    if (!weightsByName_.emplace(*name, std::move(w)).second)
      return fail(where + " is listed twice");
  }
  // Leftover bytes mean that the file and the manifest do not belong together, in which case the
  // offsets could not be relied on.
  if (offset != weightBytes_)
    return fail("the weights file is " + std::to_string(weightBytes_) +
                " bytes, its manifest lists " + std::to_string(offset));
  return true;
}

bool GraphFile::readNode(const Json& j, int index) {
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
      // Skipped entries leave no gap, so the input positions used elsewhere count data inputs
      // alone.
      if ((*s)[0] == '^') continue;  // an order between nodes, not data
      // "name" or "name:k", output k of that node.
      const std::size_t colon = s->rfind(':');
      int64_t port = 0;
      std::string source = *s;
      if (colon != std::string::npos) {
        // A suffix counts as an output number only if all of it is a number: "split:1" becomes
        // "split" and 1, while "a:b" stays a whole name with output 0.
        const auto [end, ec] = std::from_chars(s->data() + colon + 1, s->data() + s->size(), port);
        if (ec == std::errc() && end == s->data() + s->size() && colon + 1 < s->size()) {
          source = s->substr(0, colon);
        } else {
          // from_chars may have stored a value before it stopped, as with the 1 of "a:1x", so it
          // is put back.
          port = 0;
        }
      }
      n.inputs.emplace_back(std::move(source), port);
    }
  }
  if (const Json* attr = member(j, "attr")) {
    if (!attr->is_object()) return fail(where + " (\"" + printable(*name) + "\"): attr");
    // Points into the caller's JSON; attribute() looks keys up there on demand.
    n.attr = attr;
  }
  // The index equals the node's place in nodes_, because each successful call appends one node and
  // a failed call ends read.
  if (!indexByName_.emplace(n.name, index).second)
    return fail(where + ": the name \"" + printable(n.name) + "\" is used twice");
  nodes_.push_back(std::move(n));
  return true;
}

// The node an input of node `i` reads: its index, or -1 with a message.
int GraphFile::source(int i, std::size_t k) {
  // Names are resolved here and not in readNode, so a bad input matters only when something asks
  // for it. `k` must be in range; constantInput checks that before calling.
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
std::vector<std::size_t> GraphFile::tensorInputs(int i) const {
  // Holds positions in the input list, as source expects them, not node indexes.
  std::vector<std::size_t> out;
  const TfNode& n = nodes_[i];
  const std::size_t count =
      n.op == "ResizeBilinear" ? std::min<std::size_t>(1, n.inputs.size()) : n.inputs.size();
  for (std::size_t k = 0; k < count; ++k) {
    // An unknown name is kept, so that dependencyOrder passes it to source and the message names
    // the reader.
    const auto it = indexByName_.find(n.inputs[k].first);
    if (it == indexByName_.end() || nodes_[it->second].op != "Const") out.push_back(k);
  }
  return out;
}

// The nodes the outputs depend on, each after the ones it reads; refuses a cycle.
bool GraphFile::dependencyOrder(const std::vector<std::string>& outputs, std::vector<int>* order) {
  // Depth first with its own stack, so a long chain of nodes cannot exhaust the call stack. If C
  // reads A and B, and B reads A, the order is A, B, C: A is finished first, and B finds it done.
  std::vector<char> state(nodes_.size(), 0);  // 1: being visited, 2: done
  struct Frame {
    int node;
    std::vector<std::size_t> inputs;
    std::size_t next;
  };
  std::vector<Frame> stack;
  for (const std::string& name : outputs) {
    const auto it = indexByName_.find(name);
    if (it == indexByName_.end()) return fail("the graph has no node \"" + printable(name) + "\"");
    // The stack is empty between outputs, so a non-zero state here means done: the node was listed
    // twice or an earlier output needed it.
    if (state[it->second]) continue;
    state[it->second] = 1;
    stack.push_back({it->second, tensorInputs(it->second), 0});
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next < f.inputs.size()) {
        // `next` moves on before the push below, which may relocate the frames and leave `f`
        // dangling; after it, the loop starts over and takes `f` afresh.
        const int s = source(f.node, f.inputs[f.next++]);
        if (s < 0) return false;
        // State 1 means the node is still on the stack, waiting for its inputs, so reading it
        // closes a loop.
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

const Json* GraphFile::attribute(int i, const char* name) const {
  return nodes_[i].attr ? member(*nodes_[i].attr, name) : nullptr;
}

// Refuses attributes outside `known` (annotations starting with '_' aside).
bool GraphFile::onlyAttributes(int i, std::initializer_list<const char*> known) {
  // Callers list the attributes they deal with; any other stops the conversion instead of being
  // silently ignored.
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
bool GraphFile::textAttribute(int i, const char* name, const char* fallback, std::string* out) {
  const Json* a = attribute(i, name);
  if (!a) {
    if (!fallback) return fail(i, std::string("attribute \"") + name + "\" is missing");
    *out = fallback;
    return true;
  }
  const std::string* s = text(member(*a, "s"));
  // The fallback is for an absent attribute; one that is present but malformed is an error.
  // "U0FNRQ==" comes out as "SAME".
  if (!s || !decodeBase64(*s, out)) return fail(i, std::string(name) + " is not text");
  return true;
}

bool GraphFile::boolAttribute(int i, const char* name, bool fallback, bool* out) {
  const Json* a = attribute(i, name);
  *out = fallback;
  if (!a) return true;
  const Json* b = member(*a, "b");
  if (!b || !b->is_boolean()) return fail(i, std::string(name) + " is not true or false");
  *out = b->get<bool>();
  return true;
}

// A list attribute ("list": {"i": [...]} or {"s": [...]}); empty when absent.
bool GraphFile::listAttribute(int i, const char* name, const char* kind, const Json** out) {
  *out = nullptr;
  const Json* a = attribute(i, name);
  if (!a) return true;
  const Json* list = member(*a, "list");
  if (!list || !list->is_object()) return fail(i, std::string(name) + " is not a list");
  const Json* items = member(*list, kind);
  // A list without this kind of item, such as {"list": {}}, leaves null, which the callers read as
  // empty.
  if (items && (!items->is_array() || items->size() > kMaxNodeInputs))
    return fail(i, std::string(name) + " is not a short list");
  *out = items;
  return true;
}

bool GraphFile::intsAttribute(int i, const char* name, std::vector<int64_t>* out) {
  out->clear();
  const Json* items = nullptr;
  if (!listAttribute(i, name, "i", &items)) return false;
  if (!items) return true;
  for (const Json& e : *items) {
    // Both spellings work: {"i": ["1", "2", 2, "1"]} gives 1, 2, 2, 1.
    const std::optional<int64_t> v = integer(e);
    if (!v) return fail(i, std::string(name) + " holds a value that is not an integer");
    out->push_back(*v);
  }
  return true;
}

bool GraphFile::textsAttribute(int i, const char* name, std::vector<std::string>* out) {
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
bool GraphFile::typeAttribute(int i, const char* name, const char* fallback, std::string* out) {
  const Json* a = attribute(i, name);
  if (!a) {
    *out = fallback;
    return true;
  }
  // Type names are plain text in the JSON, so they are not decoded as textAttribute does.
  const std::string* t = text(member(*a, "type"));
  if (!t) return fail(i, std::string(name) + " is not a data type");
  *out = *t;
  return true;
}

bool GraphFile::floatType(int i) {
  std::string t;
  if (!typeAttribute(i, "T", "DT_FLOAT", &t)) return false;
  return t == "DT_FLOAT" || fail(i, "data type " + printable(t, 32) + " is not supported");
}

// The weight a Const input of node `i` names, or null with a message.
const Weight* GraphFile::constantInput(int i, std::size_t k, const char* what) {
  // Checked first because source indexes the inputs without a check of its own.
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
  // The Const node and its manifest entry are joined by name. The result points into
  // weightsByName_, which keeps owning the weight.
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
std::shared_ptr<Tensor> GraphFile::floats(int i, const Weight& w, const char* what) {
  auto t = std::make_shared<Tensor>();
  t->dims = w.shape;
  // w.count is the product of w.shape, so the dimensions and the values agree.
  t->floats.resize(w.count);
  if (!widen(i, w, what, t->floats.data())) return nullptr;
  return t;
}

// The same into `out`, which holds w.count floats.
bool GraphFile::widen(int i, const Weight& w, const char* what, float* out) {
  if (w.type == Weight::Type::kInt32)
    return fail(i, std::string("the ") + what + " holds integers");
  const unsigned char* at = weights_ + w.offset;
  bool finite = true;
  if (w.type == Weight::Type::kFloat16) {
    finite = widenHalf(at, out, w.count);
  } else {
    // Copied and not read in place, as a float32 weight that follows a float16 one of odd length
    // starts off a 4-byte boundary. An empty weight skips the call.
    if (w.count) std::memcpy(out, at, w.count * sizeof(float));
    finite = allFinite(out, w.count);
  }
  // `out` has been written by now even if this returns false; floats drops its tensor in that
  // case.
  return finite || fail(i, std::string("the ") + what + " holds a value that is not finite");
}

std::optional<std::vector<int64_t>> GraphFile::ints(int i, const Weight& w, const char* what) {
  if (w.type != Weight::Type::kInt32) {
    fail(i, std::string("the ") + what + " does not hold integers");
    return std::nullopt;
  }
  std::vector<int64_t> out(w.count);
  for (std::size_t k = 0; k < w.count; ++k) {
    int32_t v;
    std::memcpy(&v, weights_ + w.offset + 4 * k, 4);
    // Widened to 64 bits, the type intsAttribute also gives, so sizes from either place can be
    // handled alike.
    out[k] = v;
  }
  return out;
}

}  // namespace platform::net::tfjs
