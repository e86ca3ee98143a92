/*
 * Reads an ONNX model into a Graph, refusing whatever the runner does not support. The public
 * readers check the size and call parseModel(), which splits the weights' raw bytes from the
 * message where it can, lets protobuf parse the rest and passes both to a Loader. The Loader goes
 * through the initializers, the input and then the nodes, in that order, giving value names their
 * indices through one shared map. Tensors are copied or widened, except large float16 ones, which
 * may stay in the caller's bytes and then hold a reference to their owner. The first failure sets
 * the error text and ends the load.
 */
#include "platform/net/onnx_loader.h"

#include <fcntl.h>
#include <onnx/onnx_pb.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/net/half.h"
#include "platform/net/onnx_wire.h"

namespace platform::net {
namespace {

// Raw data is copied with memcpy and no byte swap, and ONNX stores it little-endian.
static_assert(std::endian::native == std::endian::little, "tensor data is read as little-endian");

constexpr int kMinOpset = 13;
constexpr int kMaxOpset = 21;
// A value's name beyond this is an error, while a node's own name is just cut to it.
constexpr std::size_t kMaxNameBytes = 4096;

using onnx::AttributeProto;
using onnx::TensorProto;

// Float16 weights of at least this many values, in a 4-d tensor (a convolution's), are read
// in place when the bytes have an owner; smaller ones are widened at once.
constexpr std::size_t kInPlaceHalves = 4096;

// Where the initializers' raw data is: in the parsed message, or (a stripped model) in the
// model's bytes, which `owner` (when set) keeps alive for in-place reading.
struct RawData {
  const unsigned char* bytes = nullptr;
  // Null when protobuf parsed the whole message; the tensors then carry their raw data themselves
  // and `bytes` is not used.
  const StrippedModel* stripped = nullptr;
  std::shared_ptr<const void> owner;
};

// Good for one model: load() moves the graph out at its end, and names_ keeps indices into that
// graph's values.
class Loader {
 public:
  Loader(std::string* error, RawData raw) : error_(*error), raw_(std::move(raw)) {}

  std::unique_ptr<Graph> load(onnx::ModelProto& model) {
    if (!checkModel(model)) return nullptr;
    onnx::GraphProto& g = *model.mutable_graph();
    graph_ = std::make_unique<Graph>();
    // Checked before the loops, so a huge count is refused before memory is reserved for it.
    if (g.node_size() > kMaxNodes || g.initializer_size() > kMaxValues ||
        g.input_size() > kMaxValues || g.output_size() > kMaxValues) {
      error_ = "the graph is too large";
      return nullptr;
    }
    if (g.sparse_initializer_size() > 0) {
      error_ = "sparse initializers are not supported";
      return nullptr;
    }
    // Spans and initializers are matched by position, so unequal counts would pair a tensor with
    // another's bytes or index past the end.
    if (raw_.stripped &&
        raw_.stripped->raw.size() != static_cast<std::size_t>(g.initializer_size())) {
      error_ = "the model is truncated or not an ONNX file";
      return nullptr;
    }
    for (int i = 0; i < g.initializer_size(); ++i) {
      TensorProto& t = *g.mutable_initializer(i);
      const std::string where = "initializer \"" + printable(t.name()) + "\"";
      if (!checkName(t.name(), where)) return nullptr;
      // Only earlier initializers are in the map at this point, so a hit is a true duplicate.
      if (names_.count(t.name())) {
        error_ = where + " is defined twice";
        return nullptr;
      }
      std::shared_ptr<Tensor> value;
      if (raw_.stripped) {
        // The offset counts from the start of the whole model, not of the stripped message.
        // `present` stands in for has_raw_data(), which the message can no longer answer.
        const StrippedModel::Span& span = raw_.stripped->raw[static_cast<std::size_t>(i)];
        const std::string_view bytes(reinterpret_cast<const char*>(raw_.bytes) + span.offset,
                                     span.size);
        value = tensor(t, where, bytes, span.present, raw_.owner);
      } else {
        // No owner here: the bytes belong to the message and are freed a few lines below, so the
        // tensor has to copy them.
        value = tensor(t, where, t.raw_data(), t.has_raw_data(), nullptr);
      }
      if (!value) return nullptr;
      // The file's copy is no longer needed; give its memory back early.
      std::string().swap(*t.mutable_raw_data());
      const int id = addValue(t.name());
      graph_->values[id].constant = std::move(value);
    }
    // inputs() must come first. nodes() enters each name it meets, so the graph's input would
    // already be in the map and be skipped as if it were an initializer.
    if (!inputs(g) || !nodes(g)) return nullptr;
    // Outputs after the first are ignored. The lookup comes before names_[...] because that would
    // quietly insert an unknown name with index 0.
    if (g.output_size() < 1 || !names_.count(g.output(0).name())) {
      error_ = "the graph's first output is not computed";
      return nullptr;
    }
    graph_->output = names_[g.output(0).name()];
    if (!graph_->finish(&error_)) return nullptr;
    return std::move(graph_);
  }

 private:
  bool checkModel(const onnx::ModelProto& model) {
    if (model.ir_version() < 3 || model.ir_version() > 11) {
      error_ = "IR version " + std::to_string(model.ir_version()) + " is not supported";
      return false;
    }
    // The standard operators' domain may be written as empty or "ai.onnx"; if both are listed, the
    // later entry counts. -1 remains when neither is, which gives the separate message below.
    int opset = -1;
    for (const auto& o : model.opset_import()) {
      if (o.domain().empty() || o.domain() == "ai.onnx") opset = static_cast<int>(o.version());
    }
    if (opset < kMinOpset || opset > kMaxOpset) {
      error_ = opset < 0 ? std::string("no opset for the ONNX operators")
                         : "opset " + std::to_string(opset) + " is not supported (" +
                               std::to_string(kMinOpset) + " to " + std::to_string(kMaxOpset) + ")";
      return false;
    }
    if (!model.has_graph()) {
      error_ = "no graph";
      return false;
    }
    return true;
  }

  bool checkName(const std::string& name, const std::string& where) {
    if (name.empty() || name.size() > kMaxNameBytes) {
      error_ = where + ": the name is empty or too long";
      return false;
    }
    return true;
  }

  // Returns the index of a name, creating the value at first sight, whether that is its definition
  // or a use. With three values present a new name gets 3, and asking again returns 3 without
  // adding. The exception for too many values ends in parseModel(), which drops the whole load.
  int addValue(const std::string& name) {
    auto [it, inserted] = names_.try_emplace(name, static_cast<int>(graph_->values.size()));
    if (inserted) {
      if (graph_->values.size() >= static_cast<std::size_t>(kMaxValues))
        throw std::length_error("too many values");
      graph_->values.push_back(Value{name, nullptr, -1});
    }
    return it->second;
  }

  bool inputs(const onnx::GraphProto& g) {
    for (const auto& in : g.input()) {
      // Without this, a model that also lists its weights as inputs would be refused for having
      // more than one.
      if (names_.count(in.name())) continue;  // an initializer listed as input too
      if (graph_->input >= 0) {
        error_ = "the graph has more than one input (\"" + printable(in.name()) + "\")";
        return false;
      }
      const std::string where = "input \"" + printable(in.name()) + "\"";
      if (!checkName(in.name(), where)) return false;
      if (!in.type().has_tensor_type() ||
          in.type().tensor_type().elem_type() != TensorProto::FLOAT) {
        error_ = where + " is not a float32 tensor";
        return false;
      }
      const auto& tt = in.type().tensor_type();
      // A missing shape is accepted and leaves inputDims as they were.
      if (tt.has_shape()) {
        if (tt.shape().dim_size() != 4) {
          error_ = where + " is not 4-d";
          return false;
        }
        for (int k = 0; k < 4; ++k) {
          const auto& d = tt.shape().dim(k);
          // A symbolic or unset dimension keeps its initial value in inputDims, so just the sizes
          // fixed by the model are recorded.
          if (d.has_dim_value()) {
            if (d.dim_value() <= 0 || d.dim_value() > kMaxDim) {
              error_ = where + ": dimension " + std::to_string(k) + " is out of range";
              return false;
            }
            graph_->inputDims[k] = d.dim_value();
          }
        }
      }
      graph_->input = addValue(in.name());
    }
    if (graph_->input < 0) {
      error_ = "the graph has no input";
      return false;
    }
    return true;
  }

  // ---- tensors

  std::shared_ptr<Tensor> tensor(const TensorProto& t, const std::string& where) {
    // Used for a Constant node's tensor, whose data is in the parsed message. Passing no owner
    // forces a copy, since the message is gone once parseModel() returns.
    return tensor(t, where, t.raw_data(), t.has_raw_data(), nullptr);
  }

  // `raw` (when `hasRaw`) is the tensor's raw data; large float16 weights are kept where they
  // are when `owner` keeps those bytes alive.
  std::shared_ptr<Tensor> tensor(const TensorProto& t, const std::string& where,
                                 std::string_view raw, bool hasRaw,
                                 const std::shared_ptr<const void>& owner) {
    // Weights in a separate file are refused, so a model has to be complete in its own bytes.
    if (t.data_location() != TensorProto::DEFAULT || t.external_data_size() > 0) {
      error_ = where + ": external data is not supported";
      return nullptr;
    }
    if (t.has_segment()) {
      error_ = where + ": segmented tensors are not supported";
      return nullptr;
    }
    if (t.dims_size() > kMaxRank) {
      error_ = where + ": rank " + std::to_string(t.dims_size()) + " is too large";
      return nullptr;
    }
    auto out = std::make_shared<Tensor>();
    for (int64_t d : t.dims()) {
      if (d < 0 || d > kMaxDim) {
        error_ = where + ": a dimension is out of range";
        return nullptr;
      }
      out->dims.push_back(d);
    }
    // Negative means the product of the dimensions is too large. A dimension of 0 is allowed and
    // gives an empty tensor, which is why the copies below test n.
    const int64_t count = elementCount(out->dims);
    if (count < 0) {
      error_ = where + ": too many elements";
      return nullptr;
    }
    // Returns a null pointer constant, so that a case can set the message and leave in one
    // statement.
    auto sizeError = [&]() {
      error_ = where + ": the data does not match the shape";
      return nullptr;
    };
    const auto n = static_cast<std::size_t>(count);
    switch (t.data_type()) {
      case TensorProto::FLOAT: {
        out->type = ElementType::kFloat32;
        if (hasRaw) {
          // The size must match exactly before the copy, as memcpy would otherwise read past the
          // raw data. A 2x3 float tensor needs 24 bytes.
          if (raw.size() != n * 4) return sizeError();
          out->floats.resize(n);
          if (n) std::memcpy(out->floats.data(), raw.data(), n * 4);
        } else {
          if (static_cast<std::size_t>(t.float_data_size()) != n) return sizeError();
          out->floats.assign(t.float_data().begin(), t.float_data().end());
        }
        break;
      }
      case TensorProto::FLOAT16: {
        // Float16 is how the weights are stored; to the rest of the graph the tensor is float32,
        // whichever form it is kept in.
        out->type = ElementType::kFloat32;
        // A 64x64x3x3 kernel has 36864 values and stays in place as 73728 bytes; a 64x3x3x3 one
        // has 1728 and is widened. `floats` stays empty in the first case, so users must look at
        // `halves`.
        if (hasRaw && owner && out->dims.size() == 4 && n >= kInPlaceHalves) {
          if (raw.size() != n * 2) return sizeError();
          if (!halvesFinite(raw.data(), n)) return notFinite(where);
          auto halves = std::make_shared<Halves>();
          // Kept as a byte pointer because raw data can begin at any offset in the model and need
          // not be aligned for 16-bit reads.
          halves->bits = reinterpret_cast<const unsigned char*>(raw.data());
          halves->count = n;
          // Each such tensor shares ownership, so the bytes stay valid until the last of them is
          // gone.
          halves->owner = owner;
          out->halves = std::move(halves);
          break;
        }
        out->floats.resize(n);
        if (hasRaw) {
          if (raw.size() != n * 2) return sizeError();
          if (!widenHalf(raw.data(), out->floats.data(), n)) return notFinite(where);
        } else {
          // Without raw data, ONNX puts each float16 bit pattern into an int32 entry of its own,
          // hence the range test on every one.
          if (static_cast<std::size_t>(t.int32_data_size()) != n) return sizeError();
          for (std::size_t k = 0; k < n; ++k) {
            const int32_t bits = t.int32_data(static_cast<int>(k));
            if (bits < 0 || bits > 0xffff) return sizeError();
            // All five exponent bits set means infinity or NaN: 0x7c00 is refused, while 0x7bff
            // (65504, the largest finite half) gives 0x7800 under the mask and passes.
            if ((bits & 0x7c00) == 0x7c00) return notFinite(where);
            out->floats[k] = halfToFloat(static_cast<uint16_t>(bits));
          }
        }
        break;
      }
      case TensorProto::INT64: {
        out->type = ElementType::kInt64;
        if (hasRaw) {
          if (raw.size() != n * 8) return sizeError();
          out->ints.resize(n);
          if (n) std::memcpy(out->ints.data(), raw.data(), n * 8);
        } else {
          if (static_cast<std::size_t>(t.int64_data_size()) != n) return sizeError();
          out->ints.assign(t.int64_data().begin(), t.int64_data().end());
        }
        break;
      }
      case TensorProto::INT32: {
        // Integers are held as 64-bit whatever the file has, so there is one integer type to
        // handle later.
        out->type = ElementType::kInt64;
        if (hasRaw) {
          if (raw.size() != n * 4) return sizeError();
          out->ints.resize(n);
          for (std::size_t k = 0; k < n; ++k) {
            int32_t x;
            // Copied through a local because the source may be unaligned; the assignment then
            // extends the sign, so -1 stays -1.
            std::memcpy(&x, raw.data() + 4 * k, 4);
            out->ints[k] = x;
          }
        } else {
          if (static_cast<std::size_t>(t.int32_data_size()) != n) return sizeError();
          out->ints.assign(t.int32_data().begin(), t.int32_data().end());
        }
        break;
      }
      default:
        error_ = where + ": data type " + std::to_string(t.data_type()) + " is not supported";
        return nullptr;
    }
    // Float16 is left out because its case has already checked the values, and because an in-place
    // tensor has empty `floats`, where reading n values would run past the end.
    if (t.data_type() != TensorProto::FLOAT16 && out->type == ElementType::kFloat32 &&
        !allFinite(out->floats.data(), n))
      return notFinite(where);
    return out;
  }

  std::nullptr_t notFinite(const std::string& where) {
    error_ = where + ": holds a value that is not finite";
    return nullptr;
  }

  // ---- attributes

  class Attributes {
   public:
    // Holds references to the node and the error string, so it must not outlive either. `where` is
    // put before each message.
    Attributes(const onnx::NodeProto& node, std::string where, std::string* error)
        : node_(node), where_(std::move(where)), error_(*error) {}

    // Rejects attributes outside `known`.
    bool only(const AttributeNames& known) {
      for (const auto& a : node_.attribute()) {
        bool found = false;
        // Empty entries in `known` are passed over, so an attribute with an empty name cannot
        // match one.
        for (std::string_view k : known) found = found || (!k.empty() && a.name() == k);
        if (!found) return fail("attribute \"" + printable(a.name()) + "\" is not supported");
      }
      return true;
    }

    const AttributeProto* find(const char* name) const {
      // If a name occurs twice, the first one is used.
      for (const auto& a : node_.attribute())
        if (a.name() == name) return &a;
      return nullptr;
    }

    // An INT attribute in [lo, hi]; `value` keeps its default when the attribute is absent.
    bool integer(const char* name, int64_t lo, int64_t hi, int64_t* value, bool required = false) {
      const AttributeProto* a = find(name);
      // fail() returns false, so an absent attribute is true when optional and false with a
      // message when required. The same form is used in integers().
      if (!a) return !required || fail(std::string("attribute \"") + name + "\" is missing");
      if (a->type() != AttributeProto::INT) return fail(std::string(name) + " is not an integer");
      if (a->i() < lo || a->i() > hi)
        return fail(std::string(name) + " = " + std::to_string(a->i()) + " is not supported");
      *value = a->i();
      return true;
    }

    // An INTS attribute of `count` values in [lo, hi], into `out` when present.
    template <std::size_t N>
    bool integers(const char* name, int64_t lo, int64_t hi, std::array<int64_t, N>* out,
                  bool required = false) {
      const AttributeProto* a = find(name);
      if (!a) return !required || fail(std::string("attribute \"") + name + "\" is missing");
      if (a->type() != AttributeProto::INTS) return fail(std::string(name) + " is not a list");
      // N is deduced from the array passed in, so the list must have exactly that length:
      // dilations for a 3-d window would have three values and fail against two.
      if (a->ints_size() != static_cast<int>(N))
        return fail(std::string(name) + " has " + std::to_string(a->ints_size()) +
                    " values; 2-d windows only");
      // Values are stored as they are checked, so a failure can leave `out` partly changed; the
      // node is discarded then.
      for (int k = 0; k < static_cast<int>(N); ++k) {
        if (a->ints(k) < lo || a->ints(k) > hi)
          return fail(std::string(name) + " value " + std::to_string(a->ints(k)) +
                      " is not supported");
        (*out)[k] = a->ints(k);
      }
      return true;
    }

    // A STRING attribute that must be one of `allowed` (the first is the default).
    // A finite float attribute; `value` keeps its default when the attribute is absent.
    bool real(const char* name, float* value) {
      const AttributeProto* a = find(name);
      if (!a) return true;
      if (a->type() != AttributeProto::FLOAT || !std::isfinite(a->f()))
        return fail(std::string(name) + " is not a finite number");
      *value = a->f();
      return true;
    }

    // An absent attribute passes unless the first allowed text is empty, which marks it as
    // required. With {"", "linear"} absence fails and "linear" passes; with {"NOTSET"} absence
    // passes. An attribute that is present but empty matches nothing.
    bool text(const char* name, std::initializer_list<const char*> allowed) {
      const AttributeProto* a = find(name);
      if (!a) {
        return std::string(*allowed.begin()) != "" ||
               fail(std::string("attribute \"") + name + "\" is missing");
      }
      if (a->type() != AttributeProto::STRING) return fail(std::string(name) + " is not text");
      for (const char* s : allowed)
        if (*s && a->s() == s) return true;
      return fail(std::string(name) + " \"" + printable(a->s(), 64) + "\" is not supported");
    }

    bool fail(const std::string& what) {
      error_ = where_ + ": " + what;
      return false;
    }

   private:
    const onnx::NodeProto& node_;
    std::string where_;
    std::string& error_;
  };

  // Shared by convolution and pooling. A pool must state its kernel and may not be dilated; a
  // convolution may leave kernel_shape out, and w->kernel then keeps its earlier value. The
  // rounding attributes are read for pools alone.
  bool window(Attributes& a, Window* w, bool pool) {
    int64_t ceil = 0;
    std::array<int64_t, 2> dil{1, 1};
    if (!a.integers("kernel_shape", 1, kMaxKernel, &w->kernel, pool) ||
        !a.integers("strides", 1, kMaxStride, &w->strides) ||
        !a.integers("pads", 0, kMaxPad, &w->pads) ||
        !a.integers("dilations", 1, pool ? 1 : kMaxDilation, &dil) ||
        !a.text("auto_pad", {"NOTSET"}))
      return false;
    w->dilations = dil;
    if (pool) {
      int64_t order = 0;
      // storage_order is allowed just as 0, and its value is then dropped.
      if (!a.integer("ceil_mode", 0, 1, &ceil) || !a.integer("storage_order", 0, 0, &order))
        return false;
      w->ceil = ceil != 0;
    }
    return true;
  }

  // Fills in the node's attributes; false with a message for anything not supported.
  bool attributes(const onnx::NodeProto& p, Node* n, const std::string& where) {
    Attributes a(p, where, &error_);
    // Comes first so that an attribute the switch does not read is refused rather than silently
    // ignored.
    if (!a.only(opInfo(n->kind).attributes)) return false;
    switch (n->kind) {
      case OpKind::kConv:
        return window(a, &n->window, false) && a.integer("group", 1, kMaxGroups, &n->group);
      case OpKind::kMaxPool:
        return window(a, &n->window, true);
      case OpKind::kResize: {
        int64_t zero = 0;
        // The mode must be given because ONNX's default is nearest, not linear. The two integers
        // are limited to 0..0: naming them is allowed, turning them on is not.
        return a.text("mode", {"", "linear"}) &&
               a.text("coordinate_transformation_mode", {"half_pixel"}) &&
               a.text("keep_aspect_ratio_policy", {"stretch"}) &&
               a.integer("exclude_outside", 0, 0, &zero) && a.integer("antialias", 0, 0, &zero);
      }
      case OpKind::kConcat:
        // Negative axes count from the end. The range covers the largest rank; the tensor's own
        // rank is not looked at here.
        return a.integer("axis", -kMaxRank, kMaxRank - 1, &n->axis, true);
      case OpKind::kCast: {
        int64_t to = 0, saturate = 1;
        // `saturate` is read but not kept, as it matters only for 8-bit float targets, which are
        // refused below.
        if (!a.integer("to", 0, 1000, &to, true) || !a.integer("saturate", 0, 1, &saturate))
          return false;
        if (to == TensorProto::FLOAT || to == TensorProto::FLOAT16) {
          n->castTo = ElementType::kFloat32;  // float16 activations are computed in float32
        } else if (to == TensorProto::INT64 || to == TensorProto::INT32) {
          n->castTo = ElementType::kInt64;
        } else {
          return a.fail("cast to data type " + std::to_string(to) + " is not supported");
        }
        return true;
      }
      case OpKind::kShape:
        return a.integer("start", -kMaxRank, kMaxRank, &n->shapeStart) &&
               a.integer("end", -kMaxRank, kMaxRank, &n->shapeEnd);
      case OpKind::kConstant:
        return constant(p, a, n, where);
      case OpKind::kLeakyRelu:
        return a.real("alpha", &n->alpha);
      case OpKind::kSlice:
      case OpKind::kRelu:
      case OpKind::kAdd:
      case OpKind::kSigmoid:
      case OpKind::kClip:
        // No values to read: in the accepted opsets, Slice and Clip take their bounds as inputs.
        return true;
    }
    return a.fail("unsupported");
  }

  // Turns the node's single attribute into a tensor. The scalar forms leave `dims` empty while the
  // list forms set one dimension, so value_float 2 has rank 0 and value_floats [2] has shape {1}.
  // The list and float forms check finiteness themselves because they bypass tensor().
  bool constant(const onnx::NodeProto& p, Attributes& a, Node* n, const std::string& where) {
    if (p.attribute_size() != 1) return a.fail("needs exactly one value");
    const AttributeProto& v = p.attribute(0);
    auto t = std::make_shared<Tensor>();
    if (v.name() == "value" && v.type() == AttributeProto::TENSOR) {
      auto read = tensor(v.t(), where);
      if (!read) return false;
      n->value = std::move(read);
      return true;
    } else if (v.name() == "value_float" && v.type() == AttributeProto::FLOAT) {
      if (!std::isfinite(v.f())) return a.fail("value_float is not finite");
      t->floats = {v.f()};
    } else if (v.name() == "value_floats" && v.type() == AttributeProto::FLOATS) {
      t->floats.assign(v.floats().begin(), v.floats().end());
      if (!allFinite(t->floats.data(), t->floats.size())) return a.fail("a value is not finite");
      t->dims = {static_cast<int64_t>(t->floats.size())};
    } else if (v.name() == "value_int" && v.type() == AttributeProto::INT) {
      t->type = ElementType::kInt64;
      t->ints = {v.i()};
    } else if (v.name() == "value_ints" && v.type() == AttributeProto::INTS) {
      t->type = ElementType::kInt64;
      t->ints.assign(v.ints().begin(), v.ints().end());
      t->dims = {static_cast<int64_t>(t->ints.size())};
    } else {
      return a.fail("attribute \"" + printable(v.name()) + "\" has the wrong type");
    }
    n->value = std::move(t);
    return true;
  }

  bool nodes(const onnx::GraphProto& g) {
    graph_->nodes.reserve(static_cast<std::size_t>(g.node_size()));
    for (int i = 0; i < g.node_size(); ++i) {
      const onnx::NodeProto& p = g.node(i);
      const std::string where = "node " + std::to_string(i) + " (" + printable(p.op_type(), 64) +
                                " \"" + printable(p.name()) + "\")";
      if (!p.domain().empty() && p.domain() != "ai.onnx") {
        error_ = where + ": domain \"" + printable(p.domain(), 64) + "\" is not supported";
        return false;
      }
      Node n;
      bool known = false;
      for (const OpInfo& op : kOperators) {
        if (p.op_type() == op.onnxName) {
          n.kind = op.kind;
          known = true;
        }
      }
      if (!known) {
        error_ = where + ": operator " + printable(p.op_type(), 64) + " is not supported";
        return false;
      }
      n.name = p.name().substr(0, kMaxNameBytes);
      n.index = i;
      if (p.input_size() > kMaxNodeInputs) {
        error_ = where + ": too many inputs";
        return false;
      }
      // An empty name is an optional input left out. It becomes -1 instead of being dropped, so
      // later inputs keep their positions: "x", "", "s" gives {x, -1, s}.
      for (const std::string& in : p.input()) {
        if (in.size() > kMaxNameBytes) {
          error_ = where + ": an input name is too long";
          return false;
        }
        n.inputs.push_back(in.empty() ? -1 : addValue(in));
      }
      // Optional outputs left empty at the end do not count: {"y", ""} is one output, but {"",
      // "y"} is two and is refused.
      int outputs = p.output_size();
      while (outputs > 0 && p.output(outputs - 1).empty()) --outputs;
      if (outputs != 1) {
        error_ = where + ": " + std::to_string(outputs) + " outputs; only one is supported";
        return false;
      }
      if (!checkName(p.output(0), where + " output")) return false;
      // Reuses the index if the name was already seen as an input.
      n.outputs.push_back(addValue(p.output(0)));
      if (!attributes(p, &n, where)) return false;
      graph_->nodes.push_back(std::move(n));
    }
    return true;
  }

  std::string& error_;
  RawData raw_;
  std::unique_ptr<Graph> graph_;
  std::unordered_map<std::string, int> names_;
};

// The model in `data`: the message without the initializers' raw data parsed by protobuf, the
// raw data read where it is (in place when `owner` keeps it); the whole message parsed by
// protobuf when it cannot be split, so that protobuf says what is wrong with it.
std::unique_ptr<Graph> parseModel(const unsigned char* data, std::size_t size,
                                  std::shared_ptr<const void> owner, std::string* error) {
  try {
    // Declared before `raw`, which points into it, and alive until the Loader has finished with
    // the spans.
    auto stripped = std::make_unique<StrippedModel>();
    onnx::ModelProto model;
    RawData raw;
    if (stripInitializerData(data, size, stripped.get()) &&
        stripped->message.size() <= kMaxModelBytes &&
        model.ParseFromArray(stripped->message.data(),
                             static_cast<int>(stripped->message.size()))) {
      // Frees the message text before the weights are allocated, which lowers the peak; the spans
      // are kept and refer to `data`.
      std::string().swap(stripped->message);
      raw = RawData{data, stripped.get(), std::move(owner)};
    } else {
      // A failed parse can leave the message partly filled. `raw` is still at its defaults on this
      // path, so weights are copied out of the message, even when there is an owner.
      model.Clear();
      if (!model.ParseFromArray(data, static_cast<int>(size))) {
        *error = "the model is truncated or not an ONNX file";
        return nullptr;
      }
    }
    return Loader(error, std::move(raw)).load(model);
  } catch (const std::bad_alloc&) {
    *error = "out of memory reading the model";
  } catch (const std::length_error&) {
    *error = "the model is too large";
  }
  return nullptr;
}

// kMaxModelBytes has to fit in an int, since parseModel() casts sizes to int for protobuf.
bool checkSize(const void* data, std::size_t size, std::string* error) {
  if (!data || size == 0 || size > kMaxModelBytes) {
    *error = size == 0 ? "the model is empty" : "the model is too large";
    return false;
  }
  return true;
}

}  // namespace

// With no owner each tensor is copied or widened, so the caller may free `data` as soon as this
// returns.
std::unique_ptr<Graph> readOnnx(const void* data, std::size_t size, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  if (!checkSize(data, size, error)) return nullptr;
  return parseModel(static_cast<const unsigned char*>(data), size, nullptr, error);
}

// `owner` need not point at `data`, it just has to keep it valid. If no weights stay in place, the
// reference is dropped on return.
std::unique_ptr<Graph> readOnnx(std::shared_ptr<const void> owner, const void* data,
                                std::size_t size, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  if (!checkSize(data, size, error)) return nullptr;
  return parseModel(static_cast<const unsigned char*>(data), size, std::move(owner), error);
}

std::unique_ptr<Graph> readOnnxFile(const std::string& path, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<Graph> graph;
  struct stat st {};
  // Size and mapping both rely on a regular file; a pipe or device has no fixed length to map.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = path + ": not a regular file";
  } else if (st.st_size == 0 || static_cast<uint64_t>(st.st_size) > kMaxModelBytes) {
    *error = path + (st.st_size == 0 ? ": the model is empty" : ": the model is too large");
  } else {
    // Mapped: the weights are read in place, the file's pages shared with every process that
    // reads it.
    const auto size = static_cast<std::size_t>(st.st_size);
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      *error = path + ": " + std::strerror(errno);
    } else {
      // The deleter captures the size that munmap needs. The mapping ends with its last holder:
      // this function, or the last tensor reading from it, which can be long after the load.
      // Closing the descriptor below does not end it.
      std::shared_ptr<const void> mapping(
          p, [size](const void* q) { ::munmap(const_cast<void*>(q), size); });
      graph = parseModel(static_cast<const unsigned char*>(p), size, mapping, error);
      // parseModel() does not know the file, so the path is added here.
      if (!graph) *error = path + ": " + *error;
    }
  }
  ::close(fd);
  return graph;
}

}  // namespace platform::net
