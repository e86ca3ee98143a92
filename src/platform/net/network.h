#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace platform::net {

class Graph;
class Plan;

// The foreground network, loaded from an ONNX file and run on the CPU.
class Network {
 public:
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Null plus a one-line error text when the file cannot be read or holds something this
  // runner does not support.
  static std::unique_ptr<Network> load(const std::string& path, std::string* error);
  static std::unique_ptr<Network> loadFromMemory(const void* data, std::size_t size,
                                                 std::string* error);

  // Runs the network on planar RGB input (3 × height × width floats, already normalised) and
  // writes the matte (height × width floats in [0, 1]). Height and width must be positive
  // multiples of 32. Plans are made once per input size and kept.
  bool run(const float* input, int height, int width, float* matte, std::string* error);

 private:
  Network();
  std::unique_ptr<Graph> graph_;
  std::unique_ptr<Plan> plan_;
};

// The number of threads the network uses: the CPUs this process may run on, unless set.
int threadCount();
void setThreadCount(int threads);

}  // namespace platform::net
