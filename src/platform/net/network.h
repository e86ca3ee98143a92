#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace platform::net {

class Graph;
class Plan;
enum class Precision;  // ops/op.h
class WeightCache;
class Workspace;

// The foreground network, loaded from an ONNX file and run on the CPU.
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

  // Runs the network on planar RGB input (3 × height × width floats, already normalised) and
  // writes the matte (height × width floats in [0, 1]). Height and width must be positive
  // multiples of 32. Plans are made once per input size (and thread count) and kept. Not to be
  // called from two threads at once.
  bool run(const float* input, int height, int width, float* matte, std::string* error);

 private:
  explicit Network(std::unique_ptr<Graph> graph);
  static std::unique_ptr<Network> checked(std::unique_ptr<Graph> graph, std::string* error);

  std::unique_ptr<Graph> graph_;
  std::unique_ptr<WeightCache> weights_;  // shared by the plans
  std::unique_ptr<Workspace> workspace_;  // shared by the plans
  std::vector<std::unique_ptr<Plan>> plans_;
};

// The precision every network of the process plans in from now on (PlanSettings::precision):
// Precision::kAuto, bfloat16 where the CPU has AVX-512 BF16, unless set. For benchmarks and
// tools that compare the single-precision results with the bfloat16 ones.
void setNetworkPrecision(Precision precision);

// Makes the oneDNN settings that its environment variables would otherwise choose: no verbose
// log, no JIT dumps or profiling, every instruction set, strict float math, the default
// primitive cache. Call it once, before the first network is planned.
void settleOneDnn();

}  // namespace platform::net
