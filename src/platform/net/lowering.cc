// From the outline to steps: for each node, the first implementation that takes it, the
// layouts it agrees to, and a reorder wherever it reads or writes a layout other than the one
// a tensor is stored in. Activations are stored in one layout, channel-blocked where the
// channels divide evenly, plain otherwise; every tensor gets a view into a buffer (a slice of
// the Concat result it lives in, where concat placement put it there).

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <utility>

#include "platform/net/ops/layouts.h"
#include "platform/net/plan_passes.h"

namespace platform::net::planning {
namespace {

using dnnl::memory;

constexpr std::size_t kAlign = 64;

// Rounds up to a multiple of kAlign: 1 and 64 give 64, 65 gives 128, and 0 stays 0.
std::size_t alignUp(std::size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

// Walks the drafts in outline order and appends buffers, views and execs straight to the plan, so
// the order of appending is the order in which the steps depend on each other. Buffers and views
// are passed around as indices, because the vectors that hold them grow meanwhile. A failure
// leaves what was already appended in the plan.
class Lowering {
 public:
  Lowering(const Graph& graph, const Resolved& resolved, const Outline& outline,
           const PlanSettings& settings, int block, WeightCache* weights, Plan::Impl* plan,
           std::string* error)
      : g_(graph),
        r_(resolved),
        o_(outline),
        settings_(settings),
        block_(block),
        weights_(weights),
        p_(*plan),
        error_(*error) {}

  bool run() { return steps() && finishOutput(); }

 private:
  bool fail(const std::string& what) {
    error_ = what;
    return false;
  }

  const std::vector<int64_t>& shape(int v) const { return r_.shapes[v]; }

  // Channel-blocked activations in the plan's precision; plain ones (the input, the matte) in
  // single precision.
  memory::desc standardDesc(const std::vector<int64_t>& dims) const {
    if (blocked(dims, block_)) {
      return memory::desc(
          toDims(dims),
          p_.precision == Precision::kBfloat16 ? memory::data_type::bf16 : memory::data_type::f32,
          block_ == 16 ? memory::format_tag::aBcd16b : memory::format_tag::aBcd8b);
    }
    return plainDesc(dims);
  }

  static std::size_t elementBytes(const memory::desc& desc) {
    // Two cases are enough for activations, since standardDesc yields only bf16 and f32.
    return desc.data_type() == memory::data_type::bf16 ? 2 : 4;
  }

  // The buffer and channel offset where storage `s` lives.
  std::pair<int, int64_t> rootOf(int s) const {
    int64_t channel = 0;
    // Concats can nest, so the offsets add up: a part at channel 32 of a tensor that itself sits
    // at channel 64 of the root gives 96.
    while (o_.parent[s] >= 0) {
      channel += o_.channel[s];
      s = o_.parent[s];
    }
    return {s, channel};
  }

  int newBuffer(std::size_t bytes) {
    Buffer b;
    b.bytes = alignUp(bytes);
    p_.buffers.push_back(b);
    return static_cast<int>(p_.buffers.size()) - 1;
  }

  int newView(int buffer, std::size_t byteOffset, const memory::desc& desc) {
    View v;
    v.buffer = buffer;
    v.byteOffset = byteOffset;
    v.desc = desc;
    p_.views.push_back(std::move(v));
    return static_cast<int>(p_.views.size()) - 1;
  }

  // The view of value `v` where it is stored.
  int home(int v) {
    // Values that share a storage share one view: the result of a fused Add resolves to the tensor
    // that the convolution adds into. Remembering the view keeps later readers on the same memory.
    const int s = o_.store[v];
    auto it = homes_.find(s);
    if (it != homes_.end()) return it->second;
    int view;
    if (s == g_.input) {
      // The input's memory comes from outside the plan, hence the zero size and the external mark.
      // Its view is plain whatever its channel count, so a step that wants blocks gets a reorder.
      const int b = newBuffer(0);
      p_.buffers[b].external = true;
      view = newView(b, 0, plainDesc(shape(s)));
    } else {
      const auto [root, channel] = rootOf(s);
      int buffer;
      auto rb = rootBuffers_.find(root);
      if (rb != rootBuffers_.end()) {
        buffer = rb->second;
      } else {
        // Sized for the whole root, even when a mere part of it is met first, as happens when a
        // Concat's producers are lowered before the Concat.
        buffer = newBuffer(standardDesc(shape(root)).get_size());
        rootBuffers_.emplace(root, buffer);
      }
      const auto& dims = shape(s);
      // Whole channels precede the slice, which holds for blocked layouts too because placement
      // demands one image and block-aligned offsets. Channel 32 of an 8 × 8 tensor in single
      // precision starts at byte 32 × 64 × 4 = 8192.
      const auto offset =
          static_cast<std::size_t>(channel * dims[2] * dims[3]) * elementBytes(standardDesc(dims));
      view = newView(buffer, offset, standardDesc(dims));
    }
    homes_.emplace(s, view);
    return view;
  }

  int temp(const memory::desc& desc) { return newView(newBuffer(desc.get_size()), 0, desc); }

  // Appends the conversion at the current end of the plan, so callers must call it before adding
  // the step that reads `to`, or after the one that writes `from`. oneDNN throws when it has no
  // such conversion, and that becomes an ordinary failure here.
  bool addReorder(int from, int to, const std::string& where) {
    Exec e;
    e.kind = OpKind::kCast;
    e.where = where;
    e.implementation = "reorder";
    e.inputs = {from};
    e.output = to;
    try {
      e.reorder = dnnl::reorder(dnnl::reorder::primitive_desc(cpuEngine(), p_.views[from].desc,
                                                              cpuEngine(), p_.views[to].desc));
    } catch (const dnnl::error& err) {
      return fail(where + ": no layout conversion: " + err.what());
    }
    p_.execs.push_back(std::move(e));
    return true;
  }

  bool steps() {
    for (const Draft& d : o_.drafts) {
      if (d.dead) continue;
      if (d.kind == OpKind::kConcat &&
          std::all_of(d.inPlace.begin(), d.inPlace.end(), [](char c) { return c != 0; })) {
        // No exec is added, but the views must exist, all in the root's one buffer.
        for (int v : d.inputs) home(v);
        home(d.output);
        continue;  // its producers wrote it
      }
      // Fusion changes a draft's inputs and output but not the graph node, so the shapes come from
      // the draft, while the window, groups, weights and bias come from the original node.
      const Node& n = g_.nodes[d.node];
      Step st;
      st.kind = d.kind;
      st.where = g_.where(d.node);
      for (int v : d.inputs) st.inputDims.push_back(shape(v));
      st.outputDims = shape(d.output);
      st.relu = d.relu;
      st.clipMin = d.clipMin;
      st.clipMax = d.clipMax;
      st.alpha = d.alpha;
      st.group = n.group;
      st.sum = d.sum;
      st.inPlace = d.inPlace;
      Context ctx;
      ctx.engine = cpuEngine();
      ctx.threads = p_.threads;
      ctx.convAlgorithm = settings_.convAlgorithm;
      ctx.winogradTile = settings_.winogradTile;
      ctx.precision = p_.precision;
      if (d.kind == OpKind::kConv || d.kind == OpKind::kMaxPool) st.window = &n.window;
      if (d.kind == OpKind::kConv) {
        st.weights = r_.constants[n.inputs[1]].get();
        if (n.inputs.size() > 2 && n.inputs[2] >= 0) st.bias = r_.constants[n.inputs[2]].get();
        // Only the graph's own tensors outlive this plan, and may be cached by address.
        if (r_.constants[n.inputs[1]] == g_.values[n.inputs[1]].constant) ctx.weights = weights_;
      }

      std::vector<int> in;
      // The layouts in which the tensors are stored. They are what each implementation is offered,
      // and what its answer is compared with afterwards.
      Layouts io;
      for (int v : d.inputs) {
        in.push_back(home(v));
        io.inputs.push_back(p_.views[in.back()].desc);
      }
      const int out = home(d.output);
      io.output = p_.views[out].desc;

      std::vector<const Implementation*> candidates;
      for (const Implementation& impl : implementations())
        if (impl.kind == d.kind) candidates.push_back(&impl);
      if (settings_.prefer == PlanSettings::Prefer::kReference) {
        // The reference implementation is only moved to the front; the others keep their order and
        // remain as fallbacks.
        std::stable_partition(candidates.begin(), candidates.end(), [](const Implementation* i) {
          return i->name == kReferenceImplementation;
        });
      }
      std::unique_ptr<Operator> op;
      Layouts agreed;
      std::string why = "no implementation";
      const auto prepareStart = std::chrono::steady_clock::now();
      for (const Implementation* impl : candidates) {
        auto candidate = impl->create();
        // Reset for each candidate, since one that refuses may already have changed the layouts.
        agreed = io;
        std::string reason;
        // A summing convolution needs the earlier tensor's values in the memory it writes. Another
        // output layout would send it to a fresh temporary that lacks them, so that is refused
        // unless the implementation sets `outputApart`.
        if (candidate->prepare(st, ctx, &agreed, &reason) &&
            (!st.sum || agreed.output == io.output || agreed.outputApart)) {
          op = std::move(candidate);
          break;
        }
        // Overwritten by each refusal, so the final message gives the last candidate's reason.
        why = std::string(impl->name) + ": " + reason;
      }
      if (!op) return fail(st.where + ": " + why);

      Exec e;
      // Includes the time spent on candidates that refused, as the clock starts before the loop.
      e.prepareMilliseconds =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - prepareStart)
              .count();
      e.kind = d.kind;
      e.where = st.where;
      e.implementation = op->describe();
      if (op->readsModelBytes()) p_.readsModelBytes = true;
      if (op->scratchpadBytes() > 0) e.scratch = newBuffer(op->scratchpadBytes());
      for (std::size_t i = 0; i < in.size(); ++i) {
        // An input already in place needs no conversion, since its producer wrote it into the
        // result's memory. For the others the reorder is appended before this step, which then
        // reads the temporary.
        if (agreed.inputs[i] != io.inputs[i] && !d.inPlace[i]) {
          const int t = temp(agreed.inputs[i]);
          if (!addReorder(in[i], t, st.where)) return false;
          in[i] = t;
        }
      }
      e.inputs = in;
      // Writes straight to the stored view if the layouts match; otherwise to a temporary, which
      // the reorder after this step copies home.
      e.output = agreed.output == io.output && !agreed.outputApart ? out : temp(agreed.output);
      e.op = std::move(op);
      // Kept because `e` is moved from on the next line.
      const int written = e.output;
      p_.execs.push_back(std::move(e));
      if (written != out && !addReorder(written, out, st.where)) return false;
    }
    return true;
  }

  bool finishOutput() {
    p_.outputDims = shape(o_.output);
    p_.outputView = home(o_.output);
    // Makes sure the input has a view even if no step reads it.
    p_.inputView = home(g_.input);
    const memory::desc plain = plainDesc(p_.outputDims);
    // Created without memory of its own; a data handle has to be set before it is used.
    p_.userOutput = memory(plain, cpuEngine(), DNNL_MEMORY_NONE);
    // The copy is prepared only for a result stored in another layout or precision than plain
    // single precision.
    if (p_.views[p_.outputView].desc != plain) {
      try {
        p_.outputCopy = dnnl::reorder(dnnl::reorder::primitive_desc(
            cpuEngine(), p_.views[p_.outputView].desc, cpuEngine(), plain));
      } catch (const dnnl::error& err) {
        return fail(std::string("no layout conversion for the output: ") + err.what());
      }
    }
    return true;
  }

  const Graph& g_;
  const Resolved& r_;
  const Outline& o_;
  const PlanSettings& settings_;
  int block_;
  WeightCache* weights_;
  Plan::Impl& p_;
  std::string& error_;
  // Both maps are filled on demand by home(), which gives a storage one view and a root one
  // buffer, however many steps ask.
  std::unordered_map<int, int> homes_;        // storage → view
  std::unordered_map<int, int> rootBuffers_;  // root storage → buffer
};

}  // namespace

bool lower(const Graph& graph, const Resolved& resolved, const Outline& outline,
           const PlanSettings& settings, int block, WeightCache* weights, Plan::Impl* plan,
           std::string* error) {
  return Lowering(graph, resolved, outline, settings, block, weights, plan, error).run();
}

}  // namespace platform::net::planning
