/*
 * Turns a parsed graph into a network that can run at several input sizes. The loading functions
 * hand a reader's graph to checked(), which tests the input's shape and builds the object without
 * planning anything. run(), runTensor() and prepare() all start at planFor(), which finds or makes
 * the plan for a size; the plans share one weight cache and one workspace, so two calls at once
 * would write the same memory. Failures come back as null or false with a text, and a null error
 * pointer is replaced by a local string.
 */
#include "platform/net/network.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <new>
#include <stdexcept>

#include <dnnl.hpp>

#include "platform/host/cpus.h"
#include "platform/net/graph.h"
#include "platform/net/onnx_loader.h"
#include "platform/net/ops/weight_cache.h"
#include "platform/net/plan.h"

namespace platform::net {
namespace {

constexpr int kMaxSide = 16384;
constexpr std::size_t kMaxPlans = 4;

std::atomic<Precision> processPrecision{Precision::kAuto};

// Returns the memory the parser freed to the system, so that it does not count towards what
// the process holds while it runs the network.
void releaseFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace

// Reaches plans made afterwards; planFor() does not compare precision, so a plan already kept goes
// on in the precision it was made with.
void setNetworkPrecision(Precision precision) { processPrecision.store(precision); }

void settleOneDnn() {
  dnnl::set_verbose(0);
  dnnl::set_jit_dump(0);
  dnnl::set_jit_profiling_flags(0);
#if defined(TOVALEN_AVX2_ONLY)
  dnnl::set_max_cpu_isa(dnnl::cpu_isa::avx2);
#else
  dnnl::set_max_cpu_isa(dnnl::cpu_isa::all);
#endif
  dnnl::set_cpu_isa_hints(dnnl::cpu_isa_hints::no_hints);
  // Strict keeps oneDNN from computing float32 primitives in a smaller type by itself, so that
  // lower precision comes from a plan's settings.
  dnnl::set_default_fpmath_mode(dnnl::fpmath_mode::strict);
  dnnl::set_primitive_cache_capacity(1024);
}

Network::Network(std::unique_ptr<Graph> graph)
    : graph_(std::move(graph)),
      weights_(std::make_unique<WeightCache>()),
      workspace_(std::make_unique<Workspace>()) {}

// Defined here because the header only declares Graph, Plan, WeightCache and Workspace, and
// unique_ptr needs the whole type to delete it. Members go in reverse order, so the plans are
// destroyed before the weights, workspace and graph they were made with.
Network::~Network() = default;

std::unique_ptr<Network> Network::checked(std::unique_ptr<Graph> graph, std::string* error) {
  // Runs before the null test, so a failed parse gives its memory back too. A null graph then
  // returns with the reader's error text untouched.
  releaseFreedMemory();
  if (!graph) return nullptr;
  const auto& d = graph->inputDims;
  // A dimension that is not positive is left open by the model and passes: {0, 3, 0, 0} is
  // accepted, {2, 3, 0, 0} is not.
  if ((d[0] > 0 && d[0] != 1) || (d[1] > 0 && d[1] != 3)) {
    *error = "the network's input is not one RGB image";
    return nullptr;
  }
  try {
    return std::unique_ptr<Network>(new Network(std::move(graph)));
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
  }
  return nullptr;
}

std::unique_ptr<Network> Network::load(const std::string& path, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  return checked(readOnnxFile(path, error), error);
}

std::unique_ptr<Network> Network::loadFromMemory(const void* data, std::size_t size,
                                                 std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  return checked(readOnnx(data, size, error), error);
}

std::unique_ptr<Network> Network::fromGraph(std::unique_ptr<Graph> graph, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  if (!graph) *error = "no graph";
  auto network = checked(std::move(graph), error);
  // Set after construction but in time, since the first plan is made no earlier than the first run
  // or prepare.
  if (network) network->singlePrecision_ = true;
  return network;
}

std::unique_ptr<Network> Network::loadInPlace(Bytes bytes, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  auto network = checked(readOnnx(std::move(bytes.owner), bytes.data, bytes.size, error), error);
  if (network) network->releaseBytes_ = std::move(bytes.release);
  return network;
}

Plan* Network::planFor(int height, int width, std::string* error) {
  // Both sides must divide by 32: 640x480 passes (20 and 15 times 32), 1920x1080 does not, as 1080
  // leaves 24.
  if (height <= 0 || width <= 0 || height % 32 || width % 32 || height > kMaxSide ||
      width > kMaxSide) {
    *error = "the input is " + std::to_string(width) + "x" + std::to_string(height) +
             "; its sides must be multiples of 32 up to " + std::to_string(kMaxSide);
    return nullptr;
  }
  const std::array<int64_t, 4> dims{1, 3, height, width};
  const int threads = host::threadBudget();
  // The thread budget is part of the key, so the same size under another budget gets its own plan.
  for (auto& p : plans_)
    if (p->inputDims() == dims && p->threads() == threads) return p.get();
  PlanSettings settings;
  settings.threads = threads;
  settings.precision = singlePrecision_ ? Precision::kFloat32 : processPrecision.load();
  auto made = Plan::make(*graph_, dims, settings, weights_.get(), error);
  if (!made) return nullptr;
  // The plan made longest ago goes, however recently it was used. Pointers from planFor() must
  // therefore not be kept across calls. Erasing only after the new plan succeeded leaves the kept
  // ones intact on failure.
  if (plans_.size() >= kMaxPlans) plans_.erase(plans_.begin());
  plans_.push_back(std::move(made));
  // What the plan needs of the weights is in its own forms now (the weight cache), or widened;
  // the model's bytes are read again only for a plan that needs other forms, unless a plan
  // reads its weights there at every run (single-precision Winograd layers).
  const bool read =
      std::any_of(plans_.begin(), plans_.end(), [](const auto& p) { return p->readsModelBytes(); });
  // Asked after the new plan joined the list, so that it counts too. One kept plan that reads the
  // bytes at run time is enough to hold them.
  if (releaseBytes_ && !read) releaseBytes_();
  return plans_.back().get();
}

bool Network::prepare(int height, int width, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  try {
    Plan* plan = planFor(height, width, error);
    if (!plan) return false;
    if (!workspace_->reserve(plan->workspaceBytes(), true)) {
      *error = "out of memory: the network needs " + std::to_string(plan->workspaceBytes() >> 20) +
               " MiB";
      return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    *error = "out of memory running the network";
  } catch (const std::length_error&) {
    *error = "out of memory running the network";
  } catch (const dnnl::error& e) {
    *error = std::string("oneDNN: ") + e.what();
  }
  return false;
}

bool Network::runTensor(const float* input, int height, int width, std::vector<float>* output,
                        std::vector<int64_t>* outputDims, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  if (!input || !output || !outputDims) {
    *error = "no input or no output";
    return false;
  }
  try {
    Plan* plan = planFor(height, width, error);
    if (!plan) return false;
    *outputDims = plan->outputDims();
    // Dimensions and size are set before the run, so a failed run leaves `output` resized.
    output->resize(static_cast<std::size_t>(elementCount(*outputDims)));
    return plan->run(input, output->data(), workspace_.get(), error);
  } catch (const std::bad_alloc&) {
    *error = "out of memory running the network";
  } catch (const std::length_error&) {
    *error = "out of memory running the network";
  } catch (const dnnl::error& e) {
    *error = std::string("oneDNN: ") + e.what();
  }
  return false;
}

bool Network::run(const float* input, int height, int width, float* matte, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  if (!input || !matte) {
    *error = "no input or no matte";
    return false;
  }
  try {
    Plan* plan = planFor(height, width, error);
    if (!plan) return false;
    const std::vector<int64_t> want{1, 1, height, width};
    // Compared before running because the plan writes straight into `matte`, which has room for
    // height × width floats and no size of its own to check.
    if (plan->outputDims() != want) {
      *error = "the network's output is not a matte of the input's size";
      return false;
    }
    return plan->run(input, matte, workspace_.get(), error);
  } catch (const std::bad_alloc&) {
    *error = "out of memory running the network";
  } catch (const std::length_error&) {
    *error = "out of memory running the network";
  }
  return false;
}

}  // namespace platform::net
