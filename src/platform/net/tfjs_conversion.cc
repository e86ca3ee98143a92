#include "platform/net/tfjs_conversion.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/net/half.h"

namespace platform::net::tfjs {
namespace {

constexpr int64_t kMaxScale = 64;  // of a ResizeBilinear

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

// The conversion of the nodes the outputs depend on, one operator at a time, into the runner's
// graph.
class Conversion {
 public:
  Conversion(GraphFile& file, TfjsModel* model, std::string* error)
      : file_(file), model_(*model), error_(*error) {}

  // The graph of the tensors `outputs` names, joined, into the model.
  bool toGraph(const std::vector<std::string>& outputs) {
    graph_ = std::make_unique<Graph>();
    std::vector<int> order;
    if (!file_.dependencyOrder(outputs, &order)) return false;
    produced_.assign(file_.nodeCount(), Produced());
    for (int i : order)
      if (!convert(i)) return false;
    if (!join(outputs)) return false;
    if (!graph_->finish(&error_)) return false;
    model_.graph = std::move(graph_);
    return true;
  }

 private:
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
    n.name = file_.node(tfIndex).name;
    n.index = tfIndex;
    n.inputs = std::move(inputs);
    n.outputs = {newValue(name)};
    graph_->nodes.push_back(std::move(n));
    return graph_->nodes.back();
  }

  // The tensor that input k of node `i` carries, converted: the input or an activation.
  const Produced* operand(int i, std::size_t k) {
    if (k >= file_.node(i).inputs.size()) {
      file_.fail(i, "an input is missing");
      return nullptr;
    }
    const int s = file_.source(i, k);
    if (s < 0) return nullptr;
    const Produced& p = produced_[s];
    if (p.kind == Produced::Kind::kNone) {
      file_.fail(
          i, "input \"" + printable(file_.node(s).name) + "\" is not a tensor the runner computes");
      return nullptr;
    }
    return &p;
  }

  // The value an operator reads for `p`: an activation, or the input once its normalisation is
  // settled (one normalisation for the whole graph).
  int activation(int i, const Produced& p) {
    if (p.padded()) {
      file_.fail(i, "reads a padded tensor (only a convolution or a pooling may)");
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
      file_.fail(i, "the input is normalised in two ways");
      return -1;
    }
    return p.value;
  }

  bool convert(int i) {
    const std::string& op = file_.node(i).op;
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
    return file_.fail(i, "operator " + printable(op, 64) + " is not supported");
  }

  bool placeholder(int i) {
    if (!file_.onlyAttributes(i, {"dtype", "shape"})) return false;
    if (graph_->input >= 0) return file_.fail(i, "the graph has more than one input");
    std::string type;
    if (!file_.typeAttribute(i, "dtype", "DT_FLOAT", &type)) return false;
    if (type != "DT_FLOAT" && type != "DT_INT32")
      return file_.fail(i, "an input of type " + printable(type, 32) + " is not supported");
    // NHWC: one picture (or any number), any size, three channels; or NCHW, as a graph converted
    // from another framework takes it.
    const Json* shape = file_.attribute(i, "shape");
    bool nchw = false;
    const Json* s = shape ? member(*shape, "shape") : nullptr;
    const Json* dims = s ? member(*s, "dim") : nullptr;
    if (dims) {
      if (!dims->is_array() || dims->size() != 4) return file_.fail(i, "the input is not 4-d");
      std::array<int64_t, 4> d{};
      for (std::size_t k = 0; k < 4; ++k) {
        // An open dimension is -1, or has no size.
        const Json* size = member((*dims)[k], "size");
        const std::optional<int64_t> v = size ? integer(*size) : std::optional<int64_t>(-1);
        if (!v || *v < -1 || *v == 0 || *v > kMaxDim)
          return file_.fail(i, "an input dimension is out of range");
        d[k] = *v;
      }
      nchw = d[1] == 3 && d[3] != 3;
      if ((d[0] != -1 && d[0] != 1) || (d[3] != 3 && !nchw))
        return file_.fail(i, "the input is not one RGB picture");
      graph_->inputDims = nchw ? std::array<int64_t, 4>{1, 3, d[2], d[3]}
                               : std::array<int64_t, 4>{1, 3, d[1], d[2]};
    } else {
      graph_->inputDims = {1, 3, -1, -1};
    }
    Produced& p = produced_[i];
    p.kind = Produced::Kind::kInput;
    p.value = graph_->input = newValue(file_.node(i).name);
    p.channels = 3;
    p.nchw = nchw;
    return true;
  }

  bool cast(int i) {
    if (!file_.onlyAttributes(i, {"SrcT", "DstT", "Truncate"})) return false;
    std::string to;
    if (!file_.typeAttribute(i, "DstT", "", &to)) return false;
    const Produced* in = operand(i, 0);
    if (!in) return false;
    if (to != "DT_FLOAT")
      return file_.fail(i, "a cast to " + printable(to, 32) + " is not supported");
    produced_[i] = *in;  // the runner computes in float32 throughout
    return true;
  }

  // Relu and Relu6 as the runner's Relu and Clip(0, 6); Sigmoid; Identity as its input.
  bool unary(int i) {
    if (!file_.onlyAttributes(i, {"T"}) || !file_.floatType(i)) return false;
    const Produced* in = operand(i, 0);
    if (!in) return false;
    const std::string& op = file_.node(i).op;
    if (op == "Identity") {
      produced_[i] = *in;
      return true;
    }
    const int x = activation(i, *in);
    if (x < 0) return false;
    const std::string& name = file_.node(i).name;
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
    if (!file_.onlyAttributes(i, {"T", "alpha"}) || !file_.floatType(i)) return false;
    const Json* a = file_.attribute(i, "alpha");
    const Json* f = a ? member(*a, "f") : nullptr;
    if (!f || !f->is_number() || !std::isfinite(f->get<double>()))
      return file_.fail(i, "the slope (alpha) is not a number");
    const Produced* in = operand(i, 0);
    if (!in) return false;
    const int x = activation(i, *in);
    if (x < 0) return false;
    Node& n = addNode(OpKind::kLeakyRelu, i, file_.node(i).name, {x});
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
    if (!file_.onlyAttributes(i, {"T", "Tperm"}) || !file_.floatType(i)) return false;
    if (file_.node(i).inputs.size() != 2) return file_.fail(i, "takes two inputs");
    const Produced* in = operand(i, 0);
    const Weight* w = in ? file_.constantInput(i, 1, "permutation") : nullptr;
    const auto perm = w ? file_.ints(i, *w, "permutation") : std::nullopt;
    if (!perm) return false;
    const std::vector<int64_t> toNhwc{0, 2, 3, 1}, toNchw{0, 3, 1, 2};
    if (!(in->nchw ? *perm == toNhwc : *perm == toNchw))
      return file_.fail(i, "only a transpose between NCHW and NHWC is supported");
    Produced& p = produced_[i];
    p = *in;
    p.nchw = !in->nchw;
    p.biasless = -1;
    return true;
  }

  // The spatial pads of a Pad's paddings ([4, 2]: before and after each dimension) in the
  // tensor's order of dimensions, as top, left, bottom, right; none on the batch or channels.
  bool spatialPads(int i, const Produced& in, std::array<int64_t, 4>* pads) {
    const Weight* w = file_.constantInput(i, 1, "paddings");
    const auto v = w ? file_.ints(i, *w, "paddings") : std::nullopt;
    if (!v) return false;
    if (v->size() != 8) return file_.fail(i, "the paddings are not before and after 4 dimensions");
    const std::size_t rows = in.nchw ? 2 : 1;  // the first spatial dimension
    for (std::size_t d = 0; d < 4; ++d) {
      const bool spatial = d == rows || d == rows + 1;
      for (std::size_t e = 0; e < 2; ++e) {
        const int64_t n = (*v)[2 * d + e];
        if (n < 0 || n > kMaxPad || (!spatial && n != 0))
          return file_.fail(
              i, "only spatial padding up to " + std::to_string(kMaxPad) + " is supported");
      }
    }
    *pads = {(*v)[2 * rows], (*v)[2 * rows + 2], (*v)[2 * rows + 1], (*v)[2 * rows + 3]};
    return true;
  }

  // Pad (zeros) and PadV2 (zeros, or the lowest value before a pooling): kept with the tensor
  // for the convolution or pooling that reads it.
  bool pad(int i) {
    if (!file_.onlyAttributes(i, {"T", "Tpaddings"}) || !file_.floatType(i)) return false;
    const bool v2 = file_.node(i).op == "PadV2";
    if (file_.node(i).inputs.size() != (v2 ? 3u : 2u))
      return file_.fail(i, "the wrong number of inputs");
    const Produced* in = operand(i, 0);
    if (!in) return false;
    std::array<int64_t, 4> pads{};
    if (!spatialPads(i, *in, &pads)) return false;
    bool lowest = false;
    if (v2) {
      const Weight* w = file_.constantInput(i, 2, "pad value");
      if (!w) return false;
      if (w->type == Weight::Type::kInt32 || w->count != 1)
        return file_.fail(i, "the pad value is not one float");
      // Read as stored: the lowest value is no finite weight.
      float v = 0;
      if (w->type == Weight::Type::kFloat16) {
        std::uint16_t bits = 0;
        std::memcpy(&bits, file_.bytes(*w), sizeof bits);
        v = halfToFloat(bits);
      } else {
        std::memcpy(&v, file_.bytes(*w), sizeof v);
      }
      lowest = v == -std::numeric_limits<float>::infinity();
      if (!lowest && v != 0) return file_.fail(i, "only zeros or the lowest value may pad");
    }
    if (in->padded() && in->lowestPads != lowest) return file_.fail(i, "pads with two values");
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
    if (!file_.onlyAttributes(i, {"T"}) || !file_.floatType(i)) return false;
    const std::string& op = file_.node(i).op;
    if (file_.node(i).inputs.size() != 2) return file_.fail(i, "takes two inputs");
    const std::vector<std::size_t> tensors = file_.tensorInputs(i);
    if (tensors.size() == 2) {
      if (op != "AddV2" && op != "Add")
        return file_.fail(i, "only the sum of two tensors is supported");
      const Produced* a = operand(i, 0);
      const Produced* b = a ? operand(i, 1) : nullptr;
      if (!b) return false;
      if (a->stride != b->stride || a->nchw != b->nchw)
        return file_.fail(i, "adds tensors of different sizes or orders");
      const int va = activation(i, *a);
      const int vb = va < 0 ? -1 : activation(i, *b);
      if (vb < 0) return false;
      Produced& p = produced_[i];
      p = *a;
      p.kind = Produced::Kind::kActivation;
      p.value = addNode(OpKind::kAdd, i, file_.node(i).name, {va, vb}).outputs[0];
      p.biasless = -1;
      return true;
    }
    if (tensors.size() != 1) return file_.fail(i, "computes on constants only");
    const std::size_t k = tensors[0];
    const Produced* in = operand(i, k);
    if (!in) return false;
    if (in->biasless >= 0 && (op == "AddV2" || op == "Add")) return addBias(i, k, *in);
    if (in->kind != Produced::Kind::kInput)
      return file_.fail(i, "only the input's normalisation may use a constant operand");
    if (k != 0 && (op == "Sub" || op == "RealDiv"))
      return file_.fail(i, "the input must be the first operand");
    const Weight* w = file_.constantInput(i, 1 - k, "operand");
    if (!w) return false;
    const auto c = file_.floats(i, *w, "operand");
    if (!c) return false;
    // A scalar, or one value per channel ([3], [1, 3], [1, 1, 1, 3]).
    const bool perChannel = c->floats.size() == 3 && !c->dims.empty() && c->dims.back() == 3;
    if (c->floats.size() != 1 && !perChannel)
      return file_.fail(i, "the operand is neither one value nor one per channel");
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
        if (v == 0) return file_.fail(i, "divides by 0");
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
        return file_.fail(i, "a stride or dilation is out of range");
      win->strides[a] = s;
      win->dilations[a] = d;
      p->stride[a] = checkedMul(in.stride[a], s);
      const int64_t extent = d * (k - 1) + 1;
      if (padding == "SAME") {
        // TensorFlow pads max(extent - s, 0) in all for an input size that s divides, the
        // larger half after: true here for every size the runner is given.
        if (p->stride[a] < 1 || kTfjsSizeMultiple % p->stride[a] != 0)
          return file_.fail(
              i, "SAME padding at this depth needs sizes that are multiples of more than " +
                     std::to_string(kTfjsSizeMultiple));
        const int64_t total = std::max<int64_t>(extent - s, 0);
        if (total > 2 * kMaxPad) return file_.fail(i, "the padding is too large");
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
    if (!file_.onlyAttributes(
            i, {"T", "ksize", "strides", "padding", "data_format", "explicit_paddings"}) ||
        !file_.floatType(i))
      return false;
    std::string format, padding;
    std::vector<int64_t> ksize, strides, explicitPads;
    if (!file_.textAttribute(i, "data_format", "NHWC", &format) ||
        !file_.textAttribute(i, "padding", nullptr, &padding) ||
        !file_.intsAttribute(i, "ksize", &ksize) || !file_.intsAttribute(i, "strides", &strides) ||
        !file_.intsAttribute(i, "explicit_paddings", &explicitPads))
      return false;
    if (format != "NHWC" || (padding != "SAME" && padding != "VALID") || !explicitPads.empty())
      return file_.fail(i, "only NHWC pooling with SAME or VALID padding is supported");
    if (ksize.size() != 4 || ksize[0] != 1 || ksize[3] != 1 || strides.size() != 4 ||
        strides[0] != 1 || strides[3] != 1)
      return file_.fail(i, "the window must be over height and width only");
    if (ksize[1] < 1 || ksize[1] > kMaxKernel || ksize[2] < 1 || ksize[2] > kMaxKernel)
      return file_.fail(i, "the window is too large");
    const Produced* in = operand(i, 0);
    if (!in) return false;
    if (in->nchw) return file_.fail(i, "the input is NCHW, the pooling NHWC");
    if (in->padded() && (!in->lowestPads || padding != "VALID"))
      return file_.fail(i, "a pooling reads only its own lowest-value pads, with VALID padding");
    Window win;
    win.kernel = {ksize[1], ksize[2]};
    Produced p = *in;
    p.pads = {0, 0, 0, 0};
    if (!slide(i, *in, padding, strides, {1, 1, 1, 1}, &win, &p)) return false;
    const int x = activation(i, p);
    if (x < 0) return false;
    Node& n = addNode(OpKind::kMaxPool, i, file_.node(i).name, {x});
    n.window = win;
    p.kind = Produced::Kind::kActivation;
    p.value = n.outputs[0];
    p.biasless = -1;
    produced_[i] = p;
    return true;
  }

  // ConcatV2 of tensors of one size along their channels.
  bool concat(int i) {
    if (!file_.onlyAttributes(i, {"T", "N", "Tidx"}) || !file_.floatType(i)) return false;
    const std::size_t count = file_.node(i).inputs.size();
    if (count < 2) return file_.fail(i, "joins nothing");
    const Weight* w = file_.constantInput(i, count - 1, "axis");
    const auto axis = w ? file_.ints(i, *w, "axis") : std::nullopt;
    if (!axis) return false;
    if (axis->size() != 1) return file_.fail(i, "the axis is not one number");
    std::vector<int> values;
    Produced p;
    for (std::size_t k = 0; k + 1 < count; ++k) {
      const Produced* in = operand(i, k);
      if (!in) return false;
      if (k == 0) p = *in;
      if (in->nchw != p.nchw || in->stride != p.stride)
        return file_.fail(i, "joins tensors of different sizes or orders");
      const int x = activation(i, *in);
      if (x < 0) return false;
      values.push_back(x);
      if (k > 0) p.channels += in->channels;
    }
    const int64_t a = (*axis)[0];
    if (!(p.nchw ? a == 1 || a == -3 : a == 3 || a == -1))
      return file_.fail(i, "only a join along the channels is supported");
    Node& n = addNode(OpKind::kConcat, i, file_.node(i).name, values);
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
    const int s = file_.source(i, k);
    if (s < 0) return false;
    if (file_.users(s) != 1 || in.nchw)
      return file_.fail(i, "only the bias of a convolution, along NHWC's channels, may be added");
    const Weight* w = file_.constantInput(i, 1 - k, "bias");
    auto bias = w ? file_.floats(i, *w, "bias") : nullptr;
    if (!bias) return false;
    if (static_cast<int64_t>(bias->floats.size()) != in.channels ||
        (!bias->dims.empty() && bias->dims.back() != in.channels))
      return file_.fail(i, "the bias does not have one value per channel");
    bias->dims = {in.channels};
    const int b = newValue(file_.node(i).name + "/bias", std::move(bias));
    graph_->nodes[static_cast<std::size_t>(in.biasless)].inputs.push_back(b);
    Produced& p = produced_[i];
    p = in;
    p.biasless = -1;
    return true;
  }

  bool conv(int i) {
    const std::string& op = file_.node(i).op;
    const bool depthwise = op == "FusedDepthwiseConv2dNative" || op == "DepthwiseConv2dNative";
    const bool fused = op == "_FusedConv2D" || op == "FusedDepthwiseConv2dNative";
    if (fused) {
      if (!file_.onlyAttributes(
              i, {"T", "strides", "padding", "data_format", "dilations", "explicit_paddings",
                  "fused_ops", "num_args", "epsilon", "leakyrelu_alpha", "use_cudnn_on_gpu"}))
        return false;
    } else if (!file_.onlyAttributes(i, {"T", "strides", "padding", "data_format", "dilations",
                                         "explicit_paddings", "use_cudnn_on_gpu"})) {
      return false;
    }
    if (!file_.floatType(i)) return false;
    std::string format, padding;
    std::vector<int64_t> strides, dilations, explicitPads;
    std::vector<std::string> fusedOps;
    if (!file_.textAttribute(i, "data_format", "NHWC", &format) ||
        !file_.textAttribute(i, "padding", nullptr, &padding) ||
        !file_.intsAttribute(i, "strides", &strides) ||
        !file_.intsAttribute(i, "dilations", &dilations) ||
        !file_.intsAttribute(i, "explicit_paddings", &explicitPads) ||
        !file_.textsAttribute(i, "fused_ops", &fusedOps))
      return false;
    if (format != "NHWC")
      return file_.fail(i, "data format " + printable(format, 16) + " is not supported");
    if (padding != "SAME" && padding != "VALID")
      return file_.fail(i, "padding " + printable(padding, 16) + " is not supported");
    if (!explicitPads.empty()) return file_.fail(i, "explicit padding is not supported");
    if (strides.empty()) strides = {1, 1, 1, 1};
    if (dilations.empty()) dilations = {1, 1, 1, 1};
    if (strides.size() != 4 || strides[0] != 1 || strides[3] != 1 || dilations.size() != 4 ||
        dilations[0] != 1 || dilations[3] != 1)
      return file_.fail(i, "strides and dilations must be over height and width only");
    bool relu = false, relu6 = false;
    if (fused) {
      const Json* args = file_.attribute(i, "num_args");
      const std::optional<int64_t> n =
          args && member(*args, "i") ? integer(*member(*args, "i")) : std::nullopt;
      if (fusedOps.empty() || fusedOps[0] != "BiasAdd" || fusedOps.size() > 2 || !n || *n != 1)
        return file_.fail(i, "only a bias, and a Relu or Relu6 after it, may be fused");
      if (fusedOps.size() == 2) {
        relu = fusedOps[1] == "Relu";
        relu6 = fusedOps[1] == "Relu6";
        if (!relu && !relu6)
          return file_.fail(i, "fused " + printable(fusedOps[1], 32) + " is not supported");
      }
    } else if (!fusedOps.empty()) {
      return file_.fail(i, "fused operations");
    }
    if (file_.node(i).inputs.size() != (fused ? 3u : 2u))
      return file_.fail(i, "the wrong number of inputs");

    const Produced* in = operand(i, 0);
    if (!in) return false;
    if (in->nchw) return file_.fail(i, "the input is NCHW, the convolution NHWC");
    if (in->padded() && (in->lowestPads || padding != "VALID"))
      return file_.fail(i, "a padded input is only read with VALID padding");
    const Weight* filterWeight = file_.constantInput(i, 1, "filter");
    if (!filterWeight) return false;
    const std::vector<int64_t>& f = filterWeight->shape;
    if (f.size() != 4 || f[0] < 1 || f[0] > kMaxKernel || f[1] < 1 || f[1] > kMaxKernel ||
        f[2] < 1 || f[3] < 1)
      return file_.fail(i, "the filter is not kernel height × width × input × output channels");
    const int64_t kh = f[0], kw = f[1], ci = f[2];
    const int64_t co = depthwise ? checkedMul(ci, f[3]) : f[3];
    if (co < 1 || co > kMaxDim) return file_.fail(i, "too many output channels");
    std::shared_ptr<Tensor> bias;
    if (fused) {
      const Weight* b = file_.constantInput(i, 2, "bias");
      if (!b || !(bias = file_.floats(i, *b, "bias"))) return false;
      if (bias->dims.size() != 1 || bias->dims[0] != co)
        return file_.fail(i, "the bias does not have one value per output channel");
    }

    Window win;
    win.kernel = {kh, kw};
    Produced p = *in;
    p.pads = {0, 0, 0, 0};
    if (!slide(i, *in, padding, strides, dilations, &win, &p)) return false;
    // HWIO (or H × W × channel × multiplier) to OIHW (or channel × multiplier, 1, H, W), through
    // one buffer kept for every filter.
    scratch_.resize(filterWeight->count);
    if (!file_.widen(i, *filterWeight, "filter", scratch_.data())) return false;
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
    const std::string& name = file_.node(i).name;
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
    const int mul = file_.node(i).inputs.size() == 2 ? file_.source(i, 1) : -1;
    if (mul < 0 || file_.node(mul).op != "Mul" || file_.node(mul).inputs.size() != 2) return none;
    for (std::size_t k = 0; k < 2; ++k) {
      const int slice = file_.source(mul, k);
      const int factors = file_.source(mul, 1 - k);
      if (slice < 0 || factors < 0 || file_.node(slice).op != "StridedSlice" ||
          file_.node(factors).op != "Const" || file_.node(slice).inputs.size() != 4)
        continue;
      const int shape = file_.source(slice, 0);
      if (shape < 0 || file_.node(shape).op != "Shape" || file_.node(shape).inputs.size() != 1 ||
          file_.node(shape).inputs[0] != file_.node(i).inputs[0])
        continue;
      for (const char* mask :
           {"begin_mask", "end_mask", "ellipsis_mask", "new_axis_mask", "shrink_axis_mask"}) {
        const Json* a = file_.attribute(slice, mask);
        const Json* v = a ? member(*a, "i") : nullptr;
        if (a && (!v || integer(*v) != 0)) return none;
      }
      const std::vector<int64_t> want[3] = {{1}, {3}, {1}};
      for (std::size_t b = 0; b < 3; ++b) {
        const Weight* w = file_.constantInput(slice, b + 1, "slice bound");
        const auto v = w ? file_.ints(slice, *w, "slice bound") : std::nullopt;
        if (!v || *v != want[b]) return none;
      }
      const Weight* w = file_.constantInput(mul, 1 - k, "factor");
      const auto v = w ? file_.ints(mul, *w, "factor") : std::nullopt;
      if (!v || v->size() != 2) return none;
      return {(*v)[0], (*v)[1]};
    }
    return none;
  }

  bool resize(int i) {
    if (!file_.onlyAttributes(i, {"T", "align_corners", "half_pixel_centers"}) ||
        !file_.floatType(i))
      return false;
    bool corners = false, halfPixel = false;
    if (!file_.boolAttribute(i, "align_corners", false, &corners) ||
        !file_.boolAttribute(i, "half_pixel_centers", false, &halfPixel))
      return false;
    if (corners || !halfPixel)
      return file_.fail(i, "only half-pixel centres (without align_corners) are supported");
    const std::array<int64_t, 2> whole = resizeFactor(i);
    error_.clear();  // what a failed match left: the size's form is refused below
    const Produced* in = operand(i, 0);
    if (!in) return false;
    if (in->nchw) return file_.fail(i, "the input is NCHW, the resize NHWC");
    // Whole factors up, or (a constant size only) whole divisors down.
    std::array<double, 2> factor{static_cast<double>(whole[0]), static_cast<double>(whole[1])};
    if (whole[0] == 0) factor = constantFactor(i, *in);
    Produced p = *in;
    for (int a = 0; a < 2; ++a) {
      const double f = factor[a];
      const bool up = f >= 1 && f <= kMaxScale && f == std::floor(f);
      const bool down = f > 0 && f < 1 && 1 / f <= kMaxScale && 1 / f == std::floor(1 / f);
      if (!up && !down)
        return file_.fail(i, "the size must be the input's times or over whole factors up to " +
                                 std::to_string(kMaxScale));
      if (up) {
        const auto k = static_cast<int64_t>(f);
        if (p.stride[a] < 1 || p.stride[a] % k != 0)
          return file_.fail(i, "enlarges beyond the input's size");
        p.stride[a] /= k;
      } else {
        p.stride[a] = checkedMul(p.stride[a], static_cast<int64_t>(1 / f));
        if (p.stride[a] < 1 || kTfjsSizeMultiple % p.stride[a] != 0)
          return file_.fail(i, "shrinks below what the input's sizes divide into");
      }
    }
    const int x = activation(i, *in);
    if (x < 0) return false;
    const std::string& name = file_.node(i).name;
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
    const int s = file_.node(i).inputs.size() == 2 ? file_.source(i, 1) : -1;
    if (s < 0 || file_.node(s).op != "Const") return none;
    const Weight* w = file_.constantInput(i, 1, "size");
    const auto size = w ? file_.ints(i, *w, "size") : std::nullopt;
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
      const Produced& p = produced_[file_.index(name)];
      if (p.stride[0] >= 1 && p.stride[0] == p.stride[1])
        coarsest = std::max(coarsest, p.stride[0]);
    }
    for (const std::string& name : outputs) {
      const int i = file_.index(name);
      const Produced& p = produced_[i];
      if (p.kind != Produced::Kind::kActivation || p.padded())
        return file_.fail(file_.where(i) + ": the output is not computed from the input");
      if (outputs.size() == 1 || p.stride[0] == coarsest) {
        values.push_back(p.value);
        continue;
      }
      if (p.stride[0] < 1 || p.stride[0] != p.stride[1] || coarsest % p.stride[0] != 0 ||
          p.channels < 1)
        return file_.fail(file_.where(i) +
                          ": the outputs' sizes are not whole multiples of one another");
      const int64_t f = coarsest / p.stride[0], blocks = f * f;
      if (f > kMaxStride || checkedMul(p.channels, blocks) < 0)
        return file_.fail(file_.where(i) + ": the outputs' sizes are too far apart");
      auto w = std::make_shared<Tensor>();
      w->dims = {p.channels * blocks, 1, f, f};
      w->floats.assign(static_cast<std::size_t>(p.channels * blocks * blocks), 0.0f);
      for (int64_t c = 0; c < p.channels * blocks; ++c) w->floats[c * blocks + c % blocks] = 1.0f;
      Node& n = addNode(OpKind::kConv, i, file_.node(i).name + "/folded",
                        {p.value, newValue(file_.node(i).name + "/fold", std::move(w))});
      n.window.kernel = {f, f};
      n.window.strides = {f, f};
      n.group = p.channels;
      values.push_back(n.outputs[0]);
    }
    if (values.empty()) return file_.fail("no output was asked for");
    if (values.size() == 1) {
      graph_->output = values[0];
      return true;
    }
    Node& n = addNode(OpKind::kConcat, file_.index(outputs[0]), "output", values);
    n.name = "output";
    n.axis = 1;
    graph_->output = n.outputs[0];
    return true;
  }

  GraphFile& file_;
  TfjsModel& model_;
  std::string& error_;
  std::unique_ptr<Graph> graph_;
  std::vector<Produced> produced_;  // per node
  std::vector<float> scratch_;      // a filter as the file holds it
  bool normalised_ = false;
  std::array<double, 3> scale_{}, offset_{};
};

}  // namespace

bool convertGraph(GraphFile& file, const std::vector<std::string>& outputs, TfjsModel* model,
                  std::string* error) {
  return Conversion(file, model, error).toGraph(outputs);
}

}  // namespace platform::net::tfjs
