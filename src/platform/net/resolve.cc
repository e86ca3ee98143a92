/*
 * Works out, for one input size, the shape of each value the network's output depends on, folds
 * what can be known before running into constants, and lists the nodes left to run. A walk back
 * from the output marks the needed nodes, a pass in index order resolves each from the shapes and
 * constants of its inputs, and a second walk back, stopping at constants, picks what must be
 * computed. All steps share one result: an empty shape on a value that is not constant means "not
 * resolved yet", so a producer has to come before its users in the node list. The first failure
 * ends the work with a message and may leave the result half filled.
 */
#include "platform/net/resolve.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "platform/net/resize_targets.h"

namespace platform::net {

// Number of window positions along one axis, or 0 when no window fits, which callers take as
// failure. For 6 elements, kernel 3, stride 2 and no padding the span is 3: rounding down gives 3
// / 2 + 1 = 2 windows, `ceil` gives 4 / 2 + 1 = 3, the last starting at 4 and hanging over the
// end.
int64_t windowOutput(int64_t in, int64_t kernel, int64_t stride, int64_t dilation, int64_t padBegin,
                     int64_t padEnd, bool ceil) {
  // The elements from a window's first to its last, gaps included: kernel 3 with dilation 2 covers
  // 5.
  const int64_t extent = dilation * (kernel - 1) + 1;
  const int64_t span = in + padBegin + padEnd - extent;
  if (stride <= 0 || in <= 0) return 0;
  // With ceil_mode the last window may hang over the end, as long as it starts inside.
  if (span < 0 && (!ceil || span + stride - 1 < 0)) return 0;
  // The checks above leave no negative dividend here, so the integer division really rounds down.
  // With `ceil`, 2 elements under kernel 3 and stride 2 have span -1, and 0 / 2 + 1 still gives
  // one window.
  int64_t out = (ceil ? (span + stride - 1) / stride : span / stride) + 1;
  // A window that would start in the end padding is dropped, as ONNX Runtime does.
  if (ceil && (out - 1) * stride >= in + padBegin) --out;
  // Example of a dropped window: 3 elements, kernel 2, stride 3, end padding 1. The span of 2
  // rounds up to two windows, but the second would start at 3, already in the padding, so one is
  // left.
  return out;
}

namespace {

// Serves a single resolve() call. It writes straight into the caller's result and message, which
// must outlive it.
class Resolver {
 public:
  Resolver(const Graph& g, Resolved* r, std::string* e) : g_(g), r_(*r), error_(*e) {}

  bool run(const std::array<int64_t, 4>& dims) {
    const int nv = static_cast<int>(g_.values.size());
    r_.shapes.assign(nv, {});
    r_.constants.assign(nv, nullptr);
    r_.same.resize(nv);
    r_.compute.clear();
    for (int v = 0; v < nv; ++v) {
      // Each value starts as its own canonical value; only cast() changes that.
      r_.same[v] = v;
      if (g_.values[v].constant) {
        r_.constants[v] = g_.values[v].constant;
        r_.shapes[v] = g_.values[v].constant->dims;
      }
    }
    // The declared height and width are only the size the file was made for.
    for (int k = 0; k < 4; ++k) {
      // Batch and channels must equal the declared ones where those are positive; a declared size
      // of 0 or less accepts any.
      if (dims[k] <= 0 || dims[k] > kMaxDim ||
          (k < 2 && g_.inputDims[k] > 0 && g_.inputDims[k] != dims[k])) {
        error_ = "the input is " + dimsText(g_.inputDims) + ", not " + dimsText(dims);
        return false;
      }
    }
    input_ = dims;
    r_.shapes[g_.input] = {dims[0], dims[1], dims[2], dims[3]};
    // Each dimension may be in range while their product is not, so the element count is checked
    // separately.
    if (elementCount(r_.shapes[g_.input]) < 0) {
      error_ = "the input is too large";
      return false;
    }

    // Every node the output depends on, through values or shapes.
    std::vector<char> needed(g_.nodes.size(), 0);
    // Shapes are followed here because a Resize's sizes may be computed from the shape of a tensor
    // whose data is never read: that tensor's producer must still be resolved.
    markBack(g_.output, needed, /*throughShapes=*/true);
    targets_.emplace(g_, needed);
    // Nodes the output does not depend on are skipped, so an unsupported one among them does no
    // harm.
    for (int i = 0; i < static_cast<int>(g_.nodes.size()); ++i) {
      if (needed[i] && !node(i)) return false;
    }
    if (r_.constants[g_.output]) {
      error_ = "the output is a constant";
      return false;
    }
    // The nodes that have to run: what the output depends on through values that are not
    // known before running.
    std::vector<char> run(g_.nodes.size(), 0);
    // Has to come after the pass above: only now are the folded constants known, and the walk
    // stops at them.
    markBack(g_.output, run, /*throughShapes=*/false);
    for (int i = 0; i < static_cast<int>(g_.nodes.size()); ++i) {
      if (!run[i]) continue;
      // Kinds not marked as computed give no step, but the walk has already gone through them to
      // their producers.
      if (opInfo(g_.nodes[i].kind).computed) r_.compute.push_back(i);
    }
    return true;
  }

 private:
  static std::string dimsText(const std::array<int64_t, 4>& d) {
    std::string s;
    for (int k = 0; k < 4; ++k) {
      if (k) s += "x";
      s += d[k] < 0 ? std::string("?") : std::to_string(d[k]);
    }
    return s;
  }

  // Marks the nodes behind `value`, with a stack of its own instead of recursion, so a deep
  // network cannot exhaust the call stack. `mark` doubles as the visited set: a node reached by
  // several paths is expanded once.
  void markBack(int value, std::vector<char>& mark, bool throughShapes) const {
    std::vector<int> stack{value};
    while (!stack.empty()) {
      const int v = stack.back();
      stack.pop_back();
      // An optional input left out is stored as -1.
      if (v < 0) continue;
      if (!throughShapes && r_.constants[v]) continue;
      const int p = g_.values[v].producer;
      // Without a producer the value is the network input or a stored constant.
      if (p < 0 || mark[p]) continue;
      mark[p] = 1;
      const Node& n = g_.nodes[p];
      // A Shape needs only its input's dimensions, which are known by now, not its data.
      if (!throughShapes && n.kind == OpKind::kShape) continue;
      for (int in : n.inputs) stack.push_back(in);
    }
  }

  // Returns false so that a check can report and leave in one statement.
  bool fail(int i, const std::string& what) {
    error_ = g_.where(i) + ": " + what;
    return false;
  }

  const std::vector<int64_t>& shapeOf(int v) const { return r_.shapes[v]; }
  // True for a tensor known only at run time whose shape has been resolved.
  bool isActivation(int v) const { return v >= 0 && !r_.constants[v] && !r_.shapes[v].empty(); }

  // Records the shape of a node's first output. The operators that yield activations end here, so
  // their own code need not check the range of each dimension; Cast alone copies a shape already
  // checked.
  bool setActivation(int i, std::vector<int64_t> shape) {
    for (int64_t d : shape)
      if (d <= 0 || d > kMaxDim) return fail(i, "an output dimension is out of range");
    if (elementCount(shape) < 0) return fail(i, "the output is too large");
    r_.shapes[g_.nodes[i].outputs[0]] = std::move(shape);
    return true;
  }

  void setConstant(int i, std::shared_ptr<const Tensor> t) {
    const int out = g_.nodes[i].outputs[0];
    // The dimensions are copied first, since the next statement moves `t` away.
    r_.shapes[out] = t->dims;
    r_.constants[out] = std::move(t);
  }

  // The int64 values of a constant input, or null with a message.
  const Tensor* intsOf(int i, int input, const char* what) {
    const Node& n = g_.nodes[i];
    // Optional inputs may be missing at the end of the list or hold -1; both become -1.
    const int v = input < static_cast<int>(n.inputs.size()) ? n.inputs[input] : -1;
    if (v < 0) return nullptr;
    const Tensor* t = r_.constants[v].get();
    // A scalar passes too, having rank 0.
    if (!t || t->type != ElementType::kInt64 || t->dims.size() > 1) {
      fail(i, std::string(what) + " must be a constant list of integers");
      return nullptr;
    }
    return t;
  }

  bool node(int i) {
    const Node& n = g_.nodes[i];
    for (int v : n.inputs) {
      // A scalar constant also has an empty shape, hence the second test.
      if (v >= 0 && r_.shapes[v].empty() && !r_.constants[v])
        return fail(i, "input \"" + printable(g_.values[v].name) + "\" has no known shape");
    }
    switch (n.kind) {
      case OpKind::kConstant:
        setConstant(i, n.value);
        return true;
      case OpKind::kCast:
        return cast(i);
      case OpKind::kShape:
        return shape(i);
      case OpKind::kSlice:
        return slice(i);
      case OpKind::kConcat:
        return concat(i);
      case OpKind::kConv:
        return conv(i);
      case OpKind::kMaxPool:
        return pool(i);
      case OpKind::kResize:
        return resize(i);
      case OpKind::kRelu:
      case OpKind::kSigmoid:
      case OpKind::kLeakyRelu:
        // These work element by element, so the output takes the input's shape.
        if (!isActivation(n.inputs[0])) return fail(i, "the input is a constant");
        return setActivation(i, shapeOf(n.inputs[0]));
      case OpKind::kClip:
        return clip(i);
      case OpKind::kAdd:
        if (!isActivation(n.inputs[0]) || !isActivation(n.inputs[1]))
          return fail(i, "an input is a constant");
        if (shapeOf(n.inputs[0]) != shapeOf(n.inputs[1]))
          return fail(i, "the inputs differ in shape (broadcasting is not supported)");
        return setActivation(i, shapeOf(n.inputs[0]));
    }
    return fail(i, "unsupported");
  }

  // A constant is converted now. An activation is not converted at all: its output becomes another
  // name for the same tensor, so only a cast to float32 is accepted.
  bool cast(int i) {
    const Node& n = g_.nodes[i];
    const int in = n.inputs[0];
    const Tensor* c = r_.constants[in].get();
    if (!c) {
      if (n.castTo != ElementType::kFloat32) return fail(i, "casts an activation to integers");
      r_.shapes[n.outputs[0]] = shapeOf(in);
      // Taking the input's canonical value rather than the input itself keeps chains flat: after
      // two casts in a row the last result points directly at the first tensor.
      r_.same[n.outputs[0]] = r_.same[in];
      return true;
    }
    auto t = std::make_shared<Tensor>();
    t->type = n.castTo;
    t->dims = c->dims;
    if (n.castTo == c->type) {
      *t = *c;
    } else if (n.castTo == ElementType::kFloat32) {
      for (int64_t x : c->ints) t->floats.push_back(static_cast<float>(x));
    } else {
      for (float x : c->floats) {
        // Converting NaN, an infinity or a value beyond int64 is undefined in C++; 9.0e18 lies
        // just under 2^63, about 9.22e18.
        if (!std::isfinite(x) || std::fabs(x) > 9.0e18f) return fail(i, "a value is out of range");
        // Drops the fraction towards zero: -1.7 becomes -1.
        t->ints.push_back(static_cast<int64_t>(x));
      }
    }
    setConstant(i, std::move(t));
    return true;
  }

  // Turns dimensions start to end, end excluded, into a constant, which lets the Slice, Concat and
  // Cast nodes after it fold as well. On a 4-d tensor, start -2 and an end past the rank become 2
  // and 4: height and width. A start at or after the end gives an empty list.
  bool shape(int i) {
    const Node& n = g_.nodes[i];
    const std::vector<int64_t>& s = shapeOf(n.inputs[0]);
    const int64_t rank = static_cast<int64_t>(s.size());
    auto clampIndex = [rank](int64_t x) {
      if (x < 0) x += rank;
      return std::clamp<int64_t>(x, 0, rank);
    };
    const int64_t b = clampIndex(n.shapeStart), e = clampIndex(n.shapeEnd);
    auto t = std::make_shared<Tensor>();
    t->type = ElementType::kInt64;
    for (int64_t k = b; k < e; ++k) t->ints.push_back(s[k]);
    t->dims = {static_cast<int64_t>(t->ints.size())};
    setConstant(i, std::move(t));
    return true;
  }

  // Folds a slice of a one-dimensional constant, typically a list of dimensions.
  bool slice(int i) {
    const Node& n = g_.nodes[i];
    const Tensor* data = r_.constants[n.inputs[0]].get();
    if (!data) return fail(i, "slicing an activation is not supported");
    if (data->dims.size() != 1) return fail(i, "only one-dimensional constants can be sliced");
    const Tensor* starts = intsOf(i, 1, "starts");
    const Tensor* ends = intsOf(i, 2, "ends");
    if (!starts || !ends) return false;
    const Tensor* axes = nullptr;
    const Tensor* steps = nullptr;
    // Absent axes or steps are fine; present but invalid ones fail, with the message intsOf() has
    // set.
    if (n.inputs.size() > 3 && n.inputs[3] >= 0 && !(axes = intsOf(i, 3, "axes"))) return false;
    if (n.inputs.size() > 4 && n.inputs[4] >= 0 && !(steps = intsOf(i, 4, "steps"))) return false;
    if (starts->ints.size() != 1 || ends->ints.size() != 1 || (axes && axes->ints.size() != 1) ||
        (steps && steps->ints.size() != 1))
      return fail(i, "expects one axis");
    // With one dimension, 0 and -1 name the same axis.
    if (axes && axes->ints[0] != 0 && axes->ints[0] != -1) return fail(i, "axis out of range");
    const int64_t step = steps ? steps->ints[0] : 1;
    if (step == 0) return fail(i, "step 0");
    const int64_t len = data->dims[0];
    auto norm = [len](int64_t x) { return x < 0 ? x + len : x; };
    int64_t b = norm(starts->ints[0]), e = norm(ends->ints[0]);
    if (step > 0) {
      // Ends far past the list are cut: of {1, 64, 32, 48}, start 2 with a huge end gives 2 to 4,
      // so {32, 48}.
      b = std::clamp<int64_t>(b, 0, len);
      e = std::clamp<int64_t>(e, 0, len);
    } else {
      // Going down, the excluded end may be -1, just before the first element. With 4 elements,
      // start -1, end -5 and step -1 become 3 and -1, which takes 3, 2, 1, 0. A start clamped to
      // -1 takes nothing, as no end is lower.
      b = std::clamp<int64_t>(b, -1, len - 1);
      e = std::clamp<int64_t>(e, -1, len - 1);
    }
    auto t = std::make_shared<Tensor>();
    t->type = data->type;
    for (int64_t k = b; step > 0 ? k < e : k > e; k += step) {
      if (data->type == ElementType::kInt64)
        t->ints.push_back(data->ints[k]);
      else
        t->floats.push_back(data->floats[k]);
    }
    t->dims = {t->count()};
    setConstant(i, std::move(t));
    return true;
  }

  // Does two jobs: joins constant lists, such as sizes put together from pieces, at once, and for
  // activations works out the shape of a join along the channels.
  bool concat(int i) {
    const Node& n = g_.nodes[i];
    bool allConst = true, anyConst = false;
    for (int v : n.inputs) {
      const bool c = r_.constants[v] != nullptr;
      allConst = allConst && c;
      anyConst = anyConst || c;
    }
    if (allConst) {
      auto t = std::make_shared<Tensor>();
      t->type = r_.constants[n.inputs[0]]->type;
      for (int v : n.inputs) {
        const Tensor& c = *r_.constants[v];
        if (c.type != t->type || c.dims.size() != 1 || (n.axis != 0 && n.axis != -1))
          return fail(i, "only one-dimensional constants of one type can be joined");
        t->ints.insert(t->ints.end(), c.ints.begin(), c.ints.end());
        t->floats.insert(t->floats.end(), c.floats.begin(), c.floats.end());
        // Checked after each piece, so the list stops growing soon after it passes the limit.
        if (t->count() > kMaxDim) return fail(i, "the result is too large");
      }
      t->dims = {t->count()};
      setConstant(i, std::move(t));
      return true;
    }
    if (anyConst) return fail(i, "joins constants with activations");
    const std::vector<int64_t>& first = shapeOf(n.inputs[0]);
    const int64_t rank = static_cast<int64_t>(first.size());
    // On 4-d tensors -3 means axis 1, the channels.
    const int64_t axis = n.axis < 0 ? n.axis + rank : n.axis;
    if (rank != 4 || axis != 1) return fail(i, "only the channel axis of 4-d tensors is supported");
    std::vector<int64_t> out = first;
    // Summed up from the inputs below: 64 and 32 channels give 96, while batch, height and width
    // must agree.
    out[1] = 0;
    for (int v : n.inputs) {
      const std::vector<int64_t>& s = shapeOf(v);
      if (s.size() != 4 || s[0] != first[0] || s[2] != first[2] || s[3] != first[3])
        return fail(i, "the inputs differ in size");
      out[1] += s[1];
    }
    return setActivation(i, std::move(out));
  }

  // The weights are laid out as output channels, input channels per group, kernel height, kernel
  // width. They must be constant, since the kernel size and output channels are read from them.
  bool conv(int i) {
    const Node& n = g_.nodes[i];
    if (!isActivation(n.inputs[0])) return fail(i, "the input is a constant");
    const std::vector<int64_t>& x = shapeOf(n.inputs[0]);
    const Tensor* w = r_.constants[n.inputs[1]].get();
    if (x.size() != 4) return fail(i, "the input is not 4-d");
    if (!w || w->type != ElementType::kFloat32 || w->dims.size() != 4)
      return fail(i, "the weights must be a constant 4-d float tensor");
    const Window& win = n.window;
    // With 64 input channels and 2 groups the weights must take 32 each, and the output channels
    // must divide evenly among the groups.
    if (n.group < 1 || n.group > kMaxGroups || w->dims[1] > x[1] ||
        checkedMul(w->dims[1], n.group) != x[1] || w->dims[0] % n.group != 0)
      return fail(i, "the weights do not match the input's channels");
    // A kernel size of 0 means the node gives none, and the weights alone decide.
    if ((win.kernel[0] && win.kernel[0] != w->dims[2]) ||
        (win.kernel[1] && win.kernel[1] != w->dims[3]))
      return fail(i, "kernel_shape does not match the weights");
    if (w->dims[2] > kMaxKernel || w->dims[3] > kMaxKernel || w->dims[2] < 1 || w->dims[3] < 1 ||
        w->dims[0] < 1)
      return fail(i, "the weights' shape is out of range");
    if (n.inputs.size() > 2 && n.inputs[2] >= 0) {
      const Tensor* b = r_.constants[n.inputs[2]].get();
      if (!b || b->type != ElementType::kFloat32 || b->dims.size() != 1 || b->dims[0] != w->dims[0])
        return fail(i, "the bias must be a constant float vector of the output channels");
    }
    std::vector<int64_t> out{x[0], w->dims[0], 0, 0};
    for (int k = 0; k < 2; ++k) {
      // Pads hold both begins, then both ends, height before width. For 32 rows, kernel 3,
      // dilation 2 and pads of 2 the extent is 5, the span 31, and the output 32 again.
      out[2 + k] = windowOutput(x[2 + k], w->dims[2 + k], win.strides[k], win.dilations[k],
                                win.pads[k], win.pads[2 + k], false);
      if (out[2 + k] <= 0) return fail(i, "the kernel does not fit the input");
    }
    return setActivation(i, std::move(out));
  }

  // The bounds, when given, are constant floats, the lower not above the upper.
  bool clip(int i) {
    const Node& n = g_.nodes[i];
    if (!isActivation(n.inputs[0])) return fail(i, "the input is a constant");
    // Infinite defaults let a Clip with one bound, or none, pass the order check below.
    float bound[2] = {-std::numeric_limits<float>::infinity(),
                      std::numeric_limits<float>::infinity()};
    for (std::size_t k = 1; k < n.inputs.size(); ++k) {
      if (n.inputs[k] < 0) continue;
      const Tensor* t = r_.constants[n.inputs[k]].get();
      if (!t || t->type != ElementType::kFloat32 || t->floats.size() != 1)
        return fail(i, "the bounds must be constant floats");
      // Input 1 is the lower bound, input 2 the upper. They are only checked here, not stored in
      // the result.
      bound[k - 1] = t->floats[0];
    }
    if (bound[0] > bound[1]) return fail(i, "the lower bound is above the upper one");
    return setActivation(i, shapeOf(n.inputs[0]));
  }

  bool pool(int i) {
    const Node& n = g_.nodes[i];
    if (!isActivation(n.inputs[0])) return fail(i, "the input is a constant");
    const std::vector<int64_t>& x = shapeOf(n.inputs[0]);
    if (x.size() != 4) return fail(i, "the input is not 4-d");
    const Window& win = n.window;
    std::vector<int64_t> out = x;
    for (int k = 0; k < 2; ++k) {
      // A window must hold at least one element of the input.
      if (win.pads[k] >= win.kernel[k] || win.pads[2 + k] >= win.kernel[k])
        return fail(i, "padding as large as the window");
      // Unlike conv(), this honours the node's rounding: 33 rows under a window of 2 with stride 2
      // give 16 rounded down, 17 rounded up.
      out[2 + k] = windowOutput(x[2 + k], win.kernel[k], win.strides[k], 1, win.pads[k],
                                win.pads[2 + k], win.ceil);
      if (out[2 + k] <= 0) return fail(i, "the window does not fit the input");
    }
    return setActivation(i, std::move(out));
  }

  // The height and width from the rule of resize_targets.h, else from the node's sizes or
  // scales.
  bool resize(int i) {
    const Node& n = g_.nodes[i];
    const int in = n.inputs[0];
    if (!isActivation(in)) return fail(i, "the input is a constant");
    const std::vector<int64_t>& x = shapeOf(in);
    if (x.size() != 4) return fail(i, "the input is not 4-d");
    std::vector<int64_t> out = x;
    int joined = -1;
    // The graph around the node is asked first; the node's own sizes come next, and its scales
    // only when it has no sizes.
    const ResizeTargets::From from = targets_->source(i, &joined);
    if (from == ResizeTargets::From::kJoined) {
      // The joined tensor is not an input of this node, so node() has not checked it: it must have
      // been resolved earlier in the pass.
      if (r_.shapes[joined].size() != 4)
        return fail(i, "the tensor its result is joined with has no known size");
      out[2] = r_.shapes[joined][2];
      out[3] = r_.shapes[joined][3];
    } else if (from == ResizeTargets::From::kInput) {
      out[2] = input_[2];
      out[3] = input_[3];
    } else if (n.inputs.size() > 3 && n.inputs[3] >= 0) {
      const Tensor* sizes = intsOf(i, 3, "sizes");
      if (!sizes) return false;
      if (sizes->ints.size() != 4 || sizes->ints[0] != x[0] || sizes->ints[1] != x[1])
        return fail(i, "sizes must keep the batch and channels");
      // Taken as given; setActivation() refuses sizes out of range.
      out[2] = sizes->ints[2];
      out[3] = sizes->ints[3];
    } else if (n.inputs.size() > 2 && n.inputs[2] >= 0) {
      const Tensor* scales = r_.constants[n.inputs[2]].get();
      if (!scales || scales->type != ElementType::kFloat32 || scales->floats.size() != 4 ||
          scales->floats[0] != 1.0f || scales->floats[1] != 1.0f)
        return fail(i, "scales must be four constants keeping the batch and channels");
      for (int k = 2; k < 4; ++k) {
        // A fractional result is rounded down: 33 rows at scale 1.5 make 49.5, so 49.
        const double s = static_cast<double>(scales->floats[k]) * static_cast<double>(x[k]);
        // Written as a negated range so that NaN fails too, and tested before the conversion to an
        // integer.
        if (!(s >= 1.0 && s <= static_cast<double>(kMaxDim))) return fail(i, "scale out of range");
        out[k] = static_cast<int64_t>(std::floor(s));
      }
    } else {
      return fail(i, "neither scales nor sizes");
    }
    return setActivation(i, std::move(out));
  }

  const Graph& g_;
  Resolved& r_;
  std::string& error_;
  // The size asked for, kept for a Resize that goes back to the input's size.
  std::array<int64_t, 4> input_{};
  // Optional because it can only be built inside run(), once the needed nodes are marked.
  std::optional<ResizeTargets> targets_;
};

}  // namespace

// `out` and `error` must not be null: both are bound to references without a check.
bool resolve(const Graph& graph, const std::array<int64_t, 4>& dims, Resolved* out,
             std::string* error) {
  return Resolver(graph, out, error).run(dims);
}

}  // namespace platform::net
