// The network runner as its users see it: a network loaded once and run on the CPU, planned per
// input size, and the process-wide settings its plans follow (the precision, oneDNN's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::net {

class Graph;
class Plan;
enum class Precision;  // ops/op.h
class WeightCache;
class Workspace;

// A network, loaded from an ONNX file (the foreground network) or read by another reader (the
// person detector's, tfjs_reader.h), run on the CPU.
class Network {
 public:
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Null plus a one-line error text when the file cannot be read or holds something this
  // runner does not support. The load runs on the threads the calling thread may use
  // (platform/host/work_pool.h: one for a load beside other work).
  static std::unique_ptr<Network> load(const std::string& path, std::string* error);
  static std::unique_ptr<Network> loadFromMemory(const void* data, std::size_t size,
                                                 std::string* error);
  // A graph another reader made, checked as a loaded one is. It runs in single precision
  // whatever the CPU (a small network, checked against its reference to the last digits).
  static std::unique_ptr<Network> fromGraph(std::unique_ptr<Graph> graph, std::string* error);

  // A model's bytes that the network may keep reading its weights from (the large float16
  // ones stay there, never copied): `owner` keeps `data` valid; `release`, when set, lets the
  // system take back the memory they occupy while nothing reads them (they must read the same
  // again, as a mapped file does). The network calls it once its plans hold what they need,
  // unless they read weights there at every run (a single-precision plan on the Winograd
  // kernels reads the float16 weights in place, so that they are held once).
  struct Bytes {
    std::shared_ptr<const void> owner;
    const void* data = nullptr;
    std::size_t size = 0;
    std::function<void()> release;
  };
  static std::unique_ptr<Network> loadInPlace(Bytes bytes, std::string* error);

  // Runs the network on planar RGB input (3 × height × width floats, already normalised) and
  // writes the matte (height × width floats in [0, 1]). Height and width must be positive
  // multiples of 32. Plans are made once per input size (and thread count) and kept. Not to be
  // called from two threads at once.
  bool run(const float* input, int height, int width, float* matte, std::string* error);

  // The same for a network whose output is not a matte: its output tensor (nchw) into `output`,
  // its dimensions into `outputDims`.
  bool runTensor(const float* input, int height, int width, std::vector<float>* output,
                 std::vector<int64_t>* outputDims, std::string* error);

  // Makes ready what run() at this size would make on its first call: the plan (the weights in
  // its forms) and the memory it runs in, touched, so that a run started later, on another
  // thread, pays neither. False plus the reason as run() would give it.
  bool prepare(int height, int width, std::string* error);

 private:
  explicit Network(std::unique_ptr<Graph> graph);
  static std::unique_ptr<Network> checked(std::unique_ptr<Graph> graph, std::string* error);
  // The plan for an input of this size, made when there is none; null plus the reason.
  Plan* planFor(int height, int width, std::string* error);

  std::unique_ptr<Graph> graph_;
  std::function<void()> releaseBytes_;    // Bytes::release
  bool singlePrecision_ = false;          // fromGraph
  std::unique_ptr<WeightCache> weights_;  // shared by the plans
  std::unique_ptr<Workspace> workspace_;  // shared by the plans
  std::vector<std::unique_ptr<Plan>> plans_;
};

// The precision every network of the process plans in from now on (PlanSettings::precision),
// but for those made fromGraph: Precision::kAuto, bfloat16 where the CPU has AVX-512 BF16,
// unless set. For benchmarks and tools that compare the single-precision results with the
// bfloat16 ones.
void setNetworkPrecision(Precision precision);

// Makes the oneDNN settings that its environment variables would otherwise choose: no verbose
// log, no JIT dumps or profiling, every instruction set (AVX2 at most in a TOVALEN_AVX2_ONLY
// build), strict float math, the default primitive cache. Call it once, before the first
// network is planned.
void settleOneDnn();

}  // namespace platform::net
