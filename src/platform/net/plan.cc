#include "platform/net/plan.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>
#include <unordered_map>
#include <utility>

#include "platform/host/cpu_features.h"
#include "platform/host/cpus.h"
#include "platform/host/work_pool.h"
#include "platform/net/memory.h"
#include "platform/net/resolve.h"

namespace platform::net {

const dnnl::engine& cpuEngine() {
  static const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  return engine;
}

void Workspace::Free::operator()(void* p) const { freeLarge(p, 0); }

void* Workspace::reserve(std::size_t bytes) {
  if (data_ && bytes <= size_) return data_.get();
  constexpr std::size_t kPage = 4096;
  // More than the machine has would only be granted lazily and fail later, in the middle of
  // a run.
  const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0 &&
      bytes / static_cast<std::size_t>(pageSize) >= static_cast<std::size_t>(pages))
    return nullptr;
  if (bytes > SIZE_MAX - kPage) return nullptr;
  const std::size_t rounded = std::max<std::size_t>((bytes + kPage - 1) / kPage * kPage, kPage);
  data_.reset();
  size_ = 0;
  void* p = allocateLarge(rounded);
  if (!p) return nullptr;
  data_.reset(p);
  size_ = rounded;
  return p;
}

namespace {

using dnnl::memory;

constexpr std::size_t kAlign = 64;

std::size_t alignUp(std::size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

// A region of the workspace, or the caller's input.
struct Buffer {
  std::size_t bytes = 0;
  int first = INT_MAX;  // first and last exec using it
  int last = -1;
  std::size_t offset = 0;
  bool external = false;
};

// A tensor in one layout at one place.
struct View {
  int buffer = -1;
  std::size_t byteOffset = 0;
  memory::desc desc;
  memory mem;
};

struct Exec {
  OpKind kind = OpKind::kConv;
  std::string where;
  std::unique_ptr<Operator> op;  // null for a reorder
  dnnl::reorder reorder;
  std::vector<int> inputs;  // views
  int output = -1;          // view
  int scratch = -1;         // buffer for the operator's scratch memory, or -1
  std::string implementation;
  double milliseconds = 0;
  double firstMilliseconds = 0;
  double prepareMilliseconds = 0;
  std::vector<memory> inputMemories;  // filled when the views are made
};

// A node to run, before it becomes a step.
struct Draft {
  int node = -1;
  OpKind kind = OpKind::kConv;
  std::vector<int> inputs;  // canonical values
  int output = -1;
  bool relu = false;
  bool sum = false;
  bool dead = false;  // absorbed by another
  std::vector<char> inPlace;
};

int defaultBlock() { return host::cpuFeatures().avx512f ? 16 : 8; }

}  // namespace

struct Plan::Impl {
  std::array<int64_t, 4> inputDims{};
  std::vector<int64_t> outputDims;
  int threads = 1;
  bool profile = false;
  std::vector<std::shared_ptr<const Tensor>> constants;  // what the steps point into
  std::vector<Buffer> buffers;
  std::vector<View> views;
  std::vector<Exec> execs;
  int inputView = -1;
  int outputView = -1;
  std::size_t total = 0;
  int runs = 0;
  dnnl::stream stream;
  memory userOutput;
  dnnl::reorder outputCopy;  // when the output is not stored plain
};

namespace {

class Planner {
 public:
  Planner(const Graph& graph, const PlanSettings& settings, WeightCache* weights, Plan::Impl* plan,
          std::string* error)
      : g_(graph), settings_(settings), weights_(weights), p_(*plan), error_(*error) {}

  bool make(const std::array<int64_t, 4>& dims) {
    p_.inputDims = dims;
    p_.threads = settings_.threads > 0 ? settings_.threads : host::threadBudget();
    p_.profile = settings_.profile;
    block_ = settings_.channelBlock > 0                             ? settings_.channelBlock
             : settings_.prefer == PlanSettings::Prefer::kReference ? 1
                                                                    : defaultBlock();
    if (block_ != 1 && block_ != 8 && block_ != 16) return fail("channel block must be 1, 8 or 16");
    // Every primitive is made single-threaded: the operators run them in pieces on the pool.
    host::holdOpenMPToOneThread();
    if (!resolve(g_, dims, &r_, &error_)) return false;
    p_.constants = r_.constants;
    draft();
    fuse();
    placeConcats();
    if (!steps()) return false;
    if (!finishOutput()) return false;
    allocate();
    for (View& v : p_.views) v.mem = memory(v.desc, cpuEngine(), DNNL_MEMORY_NONE);
    for (Exec& e : p_.execs) {
      for (int v : e.inputs) e.inputMemories.push_back(p_.views[v].mem);
    }
    p_.stream = dnnl::stream(cpuEngine());
    return true;
  }

 private:
  bool fail(const std::string& what) {
    error_ = what;
    return false;
  }

  const std::vector<int64_t>& shape(int v) const { return r_.shapes[v]; }

  memory::desc standardDesc(const std::vector<int64_t>& dims) const {
    if (blocked(dims)) {
      return memory::desc(toDims(dims), memory::data_type::f32,
                          block_ == 16 ? memory::format_tag::aBcd16b : memory::format_tag::aBcd8b);
    }
    return plainDesc(dims);
  }
  bool blocked(const std::vector<int64_t>& dims) const {
    return block_ > 1 && dims.size() == 4 && dims[1] % block_ == 0;
  }

  void draft() {
    const int nv = static_cast<int>(g_.values.size());
    producer_.assign(nv, -1);
    users_.assign(nv, {});
    for (int node : r_.compute) {
      const Node& n = g_.nodes[node];
      Draft d;
      d.node = node;
      d.kind = n.kind;
      const std::size_t activations =
          n.kind == OpKind::kConcat || n.kind == OpKind::kAdd ? n.inputs.size() : 1;
      for (std::size_t k = 0; k < activations; ++k) d.inputs.push_back(r_.same[n.inputs[k]]);
      d.output = r_.same[n.outputs[0]];
      d.inPlace.assign(d.inputs.size(), 0);
      const int id = static_cast<int>(drafts_.size());
      for (int v : d.inputs) users_[v].push_back(id);
      producer_[d.output] = id;
      drafts_.push_back(std::move(d));
    }
    output_ = r_.same[g_.output];
    store_.resize(nv);
    std::iota(store_.begin(), store_.end(), 0);
    sumTarget_.assign(nv, 0);
  }

  void fuse() {
    // Conv → Relu.
    for (int i = 0; i < static_cast<int>(drafts_.size()); ++i) {
      Draft& d = drafts_[i];
      if (d.kind != OpKind::kConv || d.output == output_ || users_[d.output].size() != 1) continue;
      Draft& next = drafts_[users_[d.output][0]];
      if (next.kind != OpKind::kRelu || next.dead) continue;
      d.relu = true;
      d.output = next.output;
      next.dead = true;
      producer_[d.output] = i;
    }
    // Add(conv result, earlier tensor): the convolution adds its result into the earlier
    // tensor's memory. That tensor must not be needed afterwards, nor be part of a Concat
    // (whose readers would see it change), nor be the convolution's own input.
    for (int j = 0; j < static_cast<int>(drafts_.size()); ++j) {
      Draft& add = drafts_[j];
      if (add.kind != OpKind::kAdd || add.dead) continue;
      for (int k = 0; k < 2; ++k) {
        const int x = add.inputs[k], b = add.inputs[1 - k];
        const int p = producer_[x];
        if (x == b || x == output_ || b == output_ || p < 0) continue;
        Draft& conv = drafts_[p];
        if (conv.kind != OpKind::kConv || conv.sum || users_[x].size() != 1) continue;
        const int pb = producer_[b];
        if (pb < 0 || pb >= p) continue;
        bool free = true;
        for (int c : users_[b]) {
          if (c == j) continue;
          if (c >= p || drafts_[c].kind == OpKind::kConcat) free = false;
        }
        if (!free) continue;
        conv.sum = true;
        conv.inputs.push_back(b);
        conv.inPlace.push_back(0);
        conv.output = add.output;
        add.dead = true;
        producer_[add.output] = p;
        store_[add.output] = store_[b];
        sumTarget_[store_[b]] = 1;
        break;
      }
    }
  }

  // Producers write straight into their slice of a Concat's result where the layouts allow:
  // one image, and the same layout for the part and the whole with slices on block bounds.
  // Then a slice of the whole, in the part's layout, is the same memory as the part.
  void placeConcats() {
    const int nv = static_cast<int>(g_.values.size());
    parent_.assign(nv, -1);
    channel_.assign(nv, 0);
    for (Draft& c : drafts_) {
      if (c.kind != OpKind::kConcat || c.dead) continue;
      const int whole = store_[c.output];
      const auto& dims = shape(c.output);
      if (dims[0] != 1 || sumTarget_[whole]) continue;
      bool fits = true;
      int64_t offset = 0;
      for (int v : c.inputs) {
        if (blocked(shape(v)) != blocked(dims) || (blocked(dims) && offset % block_ != 0))
          fits = false;
        offset += shape(v)[1];
      }
      if (!fits) continue;
      offset = 0;
      std::vector<int> seen;
      for (std::size_t i = 0; i < c.inputs.size(); ++i) {
        const int v = c.inputs[i];
        const int s = store_[v];
        const bool again = std::find(seen.begin(), seen.end(), s) != seen.end();
        if (producer_[v] >= 0 && parent_[s] < 0 && s != whole && !again) {
          parent_[s] = whole;
          channel_[s] = offset;
          c.inPlace[i] = 1;
        }
        seen.push_back(s);
        offset += shape(v)[1];
      }
    }
  }

  // The buffer and channel offset where storage `s` lives.
  std::pair<int, int64_t> rootOf(int s) const {
    int64_t channel = 0;
    while (parent_[s] >= 0) {
      channel += channel_[s];
      s = parent_[s];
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
    const int s = store_[v];
    auto it = homes_.find(s);
    if (it != homes_.end()) return it->second;
    int view;
    if (s == g_.input) {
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
        buffer = newBuffer(standardDesc(shape(root)).get_size());
        rootBuffers_.emplace(root, buffer);
      }
      const auto& dims = shape(s);
      const auto offset = static_cast<std::size_t>(channel * dims[2] * dims[3]) * sizeof(float);
      view = newView(buffer, offset, standardDesc(dims));
    }
    homes_.emplace(s, view);
    return view;
  }

  int temp(const memory::desc& desc) { return newView(newBuffer(desc.get_size()), 0, desc); }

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
    for (Draft& d : drafts_) {
      if (d.dead) continue;
      if (d.kind == OpKind::kConcat &&
          std::all_of(d.inPlace.begin(), d.inPlace.end(), [](char c) { return c != 0; })) {
        for (int v : d.inputs) home(v);
        home(d.output);
        continue;  // its producers wrote it
      }
      const Node& n = g_.nodes[d.node];
      Step st;
      st.kind = d.kind;
      st.where = g_.where(d.node);
      for (int v : d.inputs) st.inputDims.push_back(shape(v));
      st.outputDims = shape(d.output);
      st.relu = d.relu;
      st.sum = d.sum;
      st.inPlace = d.inPlace;
      Context ctx;
      ctx.engine = cpuEngine();
      ctx.threads = p_.threads;
      ctx.convAlgorithm = settings_.convAlgorithm;
      if (d.kind == OpKind::kConv || d.kind == OpKind::kMaxPool) st.window = &n.window;
      if (d.kind == OpKind::kConv) {
        st.weights = r_.constants[n.inputs[1]].get();
        if (n.inputs.size() > 2 && n.inputs[2] >= 0) st.bias = r_.constants[n.inputs[2]].get();
        // Only the graph's own tensors outlive this plan, and may be cached by address.
        if (r_.constants[n.inputs[1]] == g_.values[n.inputs[1]].constant) ctx.weights = weights_;
      }

      std::vector<int> in;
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
        agreed = io;
        std::string reason;
        if (candidate->prepare(st, ctx, &agreed, &reason) &&
            (!st.sum || agreed.output == io.output || agreed.outputApart)) {
          op = std::move(candidate);
          break;
        }
        why = std::string(impl->name) + ": " + reason;
      }
      if (!op) return fail(st.where + ": " + why);

      Exec e;
      e.prepareMilliseconds =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - prepareStart)
              .count();
      e.kind = d.kind;
      e.where = st.where;
      e.implementation = op->describe();
      if (op->scratchpadBytes() > 0) e.scratch = newBuffer(op->scratchpadBytes());
      for (std::size_t i = 0; i < in.size(); ++i) {
        if (agreed.inputs[i] != io.inputs[i] && !d.inPlace[i]) {
          const int t = temp(agreed.inputs[i]);
          if (!addReorder(in[i], t, st.where)) return false;
          in[i] = t;
        }
      }
      e.inputs = in;
      e.output = agreed.output == io.output && !agreed.outputApart ? out : temp(agreed.output);
      e.op = std::move(op);
      const int written = e.output;
      p_.execs.push_back(std::move(e));
      if (written != out && !addReorder(written, out, st.where)) return false;
    }
    return true;
  }

  bool finishOutput() {
    p_.outputDims = shape(output_);
    p_.outputView = home(output_);
    p_.inputView = home(g_.input);
    const memory::desc plain = plainDesc(p_.outputDims);
    p_.userOutput = memory(plain, cpuEngine(), DNNL_MEMORY_NONE);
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

  // Places every buffer in the workspace: buffers whose lifetimes overlap get disjoint ranges,
  // the largest placed first, each at the lowest offset that fits.
  void allocate() {
    const int end = static_cast<int>(p_.execs.size());
    auto use = [&](int view, int when) {
      Buffer& b = p_.buffers[p_.views[view].buffer];
      b.first = std::min(b.first, when);
      b.last = std::max(b.last, when);
    };
    for (int i = 0; i < end; ++i) {
      for (int v : p_.execs[i].inputs) use(v, i);
      use(p_.execs[i].output, i);
      // Scratch memory lives for its step only, and may reuse what other steps leave free.
      if (p_.execs[i].scratch >= 0) {
        p_.buffers[p_.execs[i].scratch].first = i;
        p_.buffers[p_.execs[i].scratch].last = i;
      }
    }
    use(p_.outputView, end);
    std::vector<int> order;
    for (int b = 0; b < static_cast<int>(p_.buffers.size()); ++b) {
      const Buffer& buf = p_.buffers[b];
      if (!buf.external && buf.bytes > 0 && buf.first <= buf.last) order.push_back(b);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return p_.buffers[a].bytes > p_.buffers[b].bytes; });
    std::vector<int> placed;
    std::size_t total = 0;
    for (int b : order) {
      Buffer& buf = p_.buffers[b];
      std::vector<int> overlapping;
      for (int q : placed) {
        const Buffer& o = p_.buffers[q];
        if (o.first <= buf.last && buf.first <= o.last) overlapping.push_back(q);
      }
      std::sort(overlapping.begin(), overlapping.end(),
                [&](int a, int c) { return p_.buffers[a].offset < p_.buffers[c].offset; });
      std::size_t offset = 0;
      for (int q : overlapping) {
        const Buffer& o = p_.buffers[q];
        if (offset + buf.bytes <= o.offset) break;
        offset = std::max(offset, o.offset + o.bytes);
      }
      buf.offset = offset;
      total = std::max(total, offset + buf.bytes);
      placed.push_back(b);
    }
    p_.total = total;
  }

  const Graph& g_;
  const PlanSettings& settings_;
  WeightCache* weights_;
  Plan::Impl& p_;
  std::string& error_;
  int block_ = 1;
  Resolved r_;
  std::vector<Draft> drafts_;
  std::vector<int> producer_;            // draft producing a canonical value
  std::vector<std::vector<int>> users_;  // drafts reading a canonical value
  std::vector<int> store_;               // the storage a value lives in
  std::vector<char> sumTarget_;          // storages a convolution adds into
  std::vector<int> parent_;              // the Concat storage a storage lives in, or -1
  std::vector<int64_t> channel_;         // its first channel there
  int output_ = -1;
  std::unordered_map<int, int> homes_;        // storage → view
  std::unordered_map<int, int> rootBuffers_;  // root storage → buffer
};

}  // namespace

Plan::Plan(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Plan::~Plan() = default;

std::unique_ptr<Plan> Plan::make(const Graph& graph, const std::array<int64_t, 4>& inputDims,
                                 const PlanSettings& settings, WeightCache* weights,
                                 std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  auto impl = std::make_unique<Impl>();
  try {
    if (!Planner(graph, settings, weights, impl.get(), error).make(inputDims)) return nullptr;
  } catch (const dnnl::error& e) {
    *error = std::string("oneDNN: ") + e.what();
    return nullptr;
  } catch (const std::bad_alloc&) {
    *error = "out of memory making the plan";
    return nullptr;
  } catch (const std::length_error&) {
    *error = "out of memory making the plan";
    return nullptr;
  }
  return std::unique_ptr<Plan>(new Plan(std::move(impl)));
}

const std::array<int64_t, 4>& Plan::inputDims() const { return impl_->inputDims; }
const std::vector<int64_t>& Plan::outputDims() const { return impl_->outputDims; }
int Plan::threads() const { return impl_->threads; }
std::size_t Plan::workspaceBytes() const { return impl_->total; }

bool Plan::run(const float* input, float* output, Workspace* workspace, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  Impl& p = *impl_;
  try {
    host::holdOpenMPToOneThread();
    auto* base = static_cast<char*>(workspace->reserve(p.total));
    if (!base) {
      *error = "out of memory: the network needs " + std::to_string(p.total >> 20) + " MiB";
      return false;
    }
    for (View& v : p.views) {
      const Buffer& b = p.buffers[v.buffer];
      char* at = b.external ? reinterpret_cast<char*>(const_cast<float*>(input)) : base + b.offset;
      v.mem.set_data_handle(at + v.byteOffset);
    }
    for (Exec& e : p.execs) {
      const auto start =
          p.profile ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
      memory out = p.views[e.output].mem;
      if (e.op) {
        e.op->forward(e.inputMemories, out,
                      e.scratch >= 0 ? base + p.buffers[e.scratch].offset : nullptr, p.stream);
      } else {
        e.reorder.execute(p.stream, e.inputMemories[0], out);
      }
      if (p.profile) {
        p.stream.wait();
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        e.milliseconds += ms;
        if (p.runs == 0) e.firstMilliseconds = ms;
      }
    }
    memory result = p.views[p.outputView].mem;
    p.userOutput.set_data_handle(output);
    if (p.outputCopy) {
      p.outputCopy.execute(p.stream, result, p.userOutput);
    } else {
      p.stream.wait();
      std::memcpy(output, result.get_data_handle(), p.userOutput.get_desc().get_size());
    }
    p.stream.wait();
    ++p.runs;
  } catch (const dnnl::error& e) {
    *error = std::string("oneDNN: ") + e.what();
    return false;
  }
  return true;
}

std::vector<Plan::StepInfo> Plan::steps() const {
  std::vector<StepInfo> out;
  for (const Exec& e : impl_->execs)
    out.push_back({e.where, e.kind, e.implementation, e.milliseconds, e.firstMilliseconds,
                   e.prepareMilliseconds});
  return out;
}

}  // namespace platform::net
