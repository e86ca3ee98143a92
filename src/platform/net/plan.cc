#include "platform/net/plan.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "platform/host/cpu_features.h"
#include "platform/host/cpus.h"
#include "platform/host/work_pool.h"
#include "platform/net/memory.h"
#include "platform/net/packing.h"
#include "platform/net/plan_passes.h"
#include "platform/net/resolve.h"

namespace platform::net {

const dnnl::engine& cpuEngine() {
  static const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  return engine;
}

void Workspace::Free::operator()(void* p) const { freeLarge(p, 0); }

void* Workspace::reserve(std::size_t bytes, bool touch) {
  if (data_ && bytes <= size_) return data_.get();
  void* p = allocate(bytes);
  if (p && touch) {
    // In pieces on the pool: the system serves first touches on several cores at once. Each
    // piece's pages are made present by one call where the system has it (Linux 5.14 on),
    // without a fault for every page, which costs the more in a virtual machine: at 1024² on
    // the AVX2 path (195 MiB) 36-65 ms against 79-81 on 2 cores of an AMD Zen 5 VM. Written
    // where it has not.
    constexpr std::size_t kPiece = std::size_t{2} << 20;
    host::forEachRange(size_, kPiece, 0, [p](std::size_t first, std::size_t last, int) {
      char* at = static_cast<char*>(p) + first;
#if defined(MADV_POPULATE_WRITE)
      if (::madvise(at, last - first, MADV_POPULATE_WRITE) == 0) return;
#endif
      std::memset(at, 0, last - first);
    });
  }
  return p;
}

void* Workspace::allocate(std::size_t bytes) {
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
using planning::Buffer;
using planning::Exec;
using planning::View;

// One block fills a vector register: 16 floats in 512 bits, 8 in 256.
int defaultBlock() { return host::cpuFeatures().avx512f ? 16 : 8; }

// Every buffer's place in the workspace, from the steps that use it. A step's scratch memory
// lives for that step only, and may reuse what other steps leave free. A buffer that several
// views share (a joined tensor and the slices its producers write) is in use range by range:
// each range of bytes from the first to the last step that uses a view of it, so that the
// slice written last does not hold its bytes from when the first was written.
void placeBuffers(Plan::Impl* plan) {
  Plan::Impl& p = *plan;
  std::vector<BufferUse> uses(p.buffers.size(), BufferUse{0, INT_MAX, -1, {}});
  for (std::size_t b = 0; b < p.buffers.size(); ++b)
    uses[b].bytes = p.buffers[b].external ? 0 : p.buffers[b].bytes;
  std::vector<std::pair<int, int>> viewUse(p.views.size(), {INT_MAX, -1});
  auto use = [&](int view, int when) {
    BufferUse& u = uses[p.views[view].buffer];
    u.first = std::min(u.first, when);
    u.last = std::max(u.last, when);
    viewUse[view].first = std::min(viewUse[view].first, when);
    viewUse[view].second = std::max(viewUse[view].second, when);
  };
  const int end = static_cast<int>(p.execs.size());
  for (int i = 0; i < end; ++i) {
    for (int v : p.execs[i].inputs) use(v, i);
    use(p.execs[i].output, i);
    if (p.execs[i].scratch >= 0) {
      uses[p.execs[i].scratch].first = i;
      uses[p.execs[i].scratch].last = i;
    }
  }
  use(p.outputView, end);
  // A buffer of several views: its bytes between consecutive bounds of the views, each range in
  // use from the first to the last step that uses a view holding it.
  std::vector<std::vector<int>> viewsOf(p.buffers.size());
  for (int v = 0; v < static_cast<int>(p.views.size()); ++v)
    if (viewUse[v].first <= viewUse[v].second) viewsOf[p.views[v].buffer].push_back(v);
  for (std::size_t b = 0; b < p.buffers.size(); ++b) {
    const std::vector<int>& views = viewsOf[b];
    if (views.size() < 2) continue;
    std::vector<std::size_t> bounds;
    for (int v : views) {
      bounds.push_back(p.views[v].byteOffset);
      bounds.push_back(p.views[v].byteOffset + p.views[v].desc.get_size());
    }
    std::sort(bounds.begin(), bounds.end());
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
      BufferUse::Part part{bounds[k], bounds[k + 1] - bounds[k], INT_MAX, -1};
      for (int v : views) {
        const std::size_t begin = p.views[v].byteOffset;
        if (begin > bounds[k] || begin + p.views[v].desc.get_size() < bounds[k + 1]) continue;
        part.first = std::min(part.first, viewUse[v].first);
        part.last = std::max(part.last, viewUse[v].second);
      }
      if (part.first <= part.last) uses[b].parts.push_back(part);
    }
  }
  const Packing packing = packBuffers(uses);
  for (std::size_t b = 0; b < p.buffers.size(); ++b) p.buffers[b].offset = packing.offsets[b];
  p.total = packing.total;
}

bool makePlan(const Graph& graph, const std::array<int64_t, 4>& dims, const PlanSettings& settings,
              WeightCache* weights, Plan::Impl* plan, std::string* error) {
  Plan::Impl& p = *plan;
  p.inputDims = dims;
  p.threads = settings.threads > 0 ? settings.threads : host::threadBudget();
  p.profile = settings.profile;
  const int block = settings.channelBlock > 0                             ? settings.channelBlock
                    : settings.prefer == PlanSettings::Prefer::kReference ? 1
                                                                          : defaultBlock();
  if (block != 1 && block != 8 && block != 16) {
    *error = "channel block must be 1, 8 or 16";
    return false;
  }
  const bool bf16 = host::cpuFeatures().avx512Bf16;
  switch (settings.precision) {
    case Precision::kAuto:
      p.precision = bf16 && block == 16 && settings.prefer == PlanSettings::Prefer::kFast
                        ? Precision::kBfloat16
                        : Precision::kFloat32;
      break;
    case Precision::kFloat32:
      p.precision = Precision::kFloat32;
      break;
    case Precision::kBfloat16:
      if (!bf16) {
        *error = "this CPU has no AVX-512 BF16 for a bfloat16 plan";
        return false;
      }
      if (block != 16) {
        *error = "a bfloat16 plan stores channel blocks of 16";
        return false;
      }
      p.precision = Precision::kBfloat16;
      break;
  }
  // Every primitive is made single-threaded: the operators run them in pieces on the pool.
  host::holdOpenMPToOneThread();
  Resolved resolved;
  if (!resolve(graph, dims, &resolved, error)) return false;
  p.constants = resolved.constants;
  planning::Outline outline = planning::outline(graph, resolved);
  planning::fuse(&outline);
  planning::placeConcats(resolved, block, &outline);
  if (!planning::lower(graph, resolved, outline, settings, block, weights, &p, error)) return false;
  placeBuffers(&p);
  for (View& v : p.views) v.mem = memory(v.desc, cpuEngine(), DNNL_MEMORY_NONE);
  for (Exec& e : p.execs) {
    for (int v : e.inputs) e.inputMemories.push_back(p.views[v].mem);
  }
  p.stream = dnnl::stream(cpuEngine());
  return true;
}

}  // namespace

Plan::Plan(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Plan::~Plan() = default;

std::unique_ptr<Plan> Plan::make(const Graph& graph, const std::array<int64_t, 4>& inputDims,
                                 const PlanSettings& settings, WeightCache* weights,
                                 std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  auto impl = std::make_unique<Impl>();
  // oneDNN's C++ interface reports failure by throwing; the caller gets null and a message
  // instead.
  try {
    if (!makePlan(graph, inputDims, settings, weights, impl.get(), error)) return nullptr;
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
  // make_unique cannot reach the private constructor.
  return std::unique_ptr<Plan>(new Plan(std::move(impl)));
}

const std::array<int64_t, 4>& Plan::inputDims() const { return impl_->inputDims; }
const std::vector<int64_t>& Plan::outputDims() const { return impl_->outputDims; }
int Plan::threads() const { return impl_->threads; }
Precision Plan::precision() const { return impl_->precision; }
std::size_t Plan::workspaceBytes() const { return impl_->total; }
bool Plan::readsModelBytes() const { return impl_->readsModelBytes; }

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
    // Bound anew on each run, as the workspace may have moved and the caller may pass another
    // input.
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
        // Waits for the step, so that its time covers the work and not just the submission.
        p.stream.wait();
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        e.milliseconds += ms;
        // The run counter grows only when a run succeeds, so after a failed first run the next one
        // overwrites this value.
        if (p.runs == 0) e.firstMilliseconds = ms;
      }
    }
    memory result = p.views[p.outputView].mem;
    p.userOutput.set_data_handle(output);
    if (p.outputCopy) {
      p.outputCopy.execute(p.stream, result, p.userOutput);
    } else {
      // memcpy does not go through the stream, so the steps must have finished first.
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
