// Times each stage of a cut-out on one picture: the tool's own run, with each stage telling how
// long it took (platform/segmentation/stages.h), so that what is timed is the code that ships.
//   cutout-stages INPUT OUTPUT.png [--threads N] [--crop] [--precision f32|bf16]
// Prints the tool's report line, then each stage in the order it ended. The model's check and
// load run on a thread of their own beside the decode and the scaling, so the stages add up to
// more than the total; "waiting for the model" is the part of it the run waited for.
// --precision f32 runs the network in single precision where the CPU would run bfloat16 (it
// also serves the quality scorers as a whole single-precision tool: the report line and the
// PNG are the tool's). The first line names the instruction sets the kernels run on (a build
// with -DTOVALEN_AVX2_ONLY=ON runs the AVX2 path on any CPU).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cutout/outcome.h"
#include "cutout/run.h"
#include "cutout/run_configuration.h"
#include "platform/host/cpu_features.h"
#include "platform/host/cpus.h"
#include "platform/net/network.h"
#include "platform/net/ops/op.h"
#include "platform/segmentation/stages.h"
#include "platform/system.h"

namespace {

std::mutex stagesMutex;
std::vector<std::pair<std::string, double>> stages;  // guarded by stagesMutex

void record(const char* stage, double milliseconds) {
  std::lock_guard<std::mutex> lock(stagesMutex);
  stages.emplace_back(stage, milliseconds);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fail(2, "usage: cutout-stages INPUT OUTPUT.png [--threads N] [--crop] [--precision f32|bf16]");
  }
  input = platform::fileUrlWithPath(argv[1]);
  output = platform::fileUrlWithPath(argv[2]);
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      platform::host::setThreadBudget(std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--crop") == 0) {
      crop = true;
    } else if (std::strcmp(argv[i], "--precision") == 0 && i + 1 < argc) {
      const std::string p = argv[++i];
      if (p != "f32" && p != "bf16") fail(2, "--precision takes f32 or bf16");
      platform::net::setNetworkPrecision(p == "f32" ? platform::net::Precision::kFloat32
                                                    : platform::net::Precision::kBfloat16);
    }
  }
  const auto start = std::chrono::steady_clock::now();
  platform::Error error;
  if (!platform::initialize(&error)) fail(1, error.localizedDescription);
  platform::observeStages(record);
  run();
  const double total =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // The kernels' path: a build with TOVALEN_AVX2_ONLY takes the AVX2 one on any CPU.
  const platform::host::CpuFeatures& cpu = platform::host::cpuFeatures();
  std::printf("%d threads, %s path\n", platform::host::threadBudget(),
              cpu.avx512Bf16 ? "AVX-512 BF16"
              : cpu.avx512f  ? "AVX-512"
              : cpu.avx2Fma  ? "AVX2"
                             : "baseline");
  std::lock_guard<std::mutex> lock(stagesMutex);
  for (const auto& [name, ms] : stages) std::printf("  %-42s %8.1f ms\n", name.c_str(), ms);
  std::printf("  %-42s %8.1f ms\n", "total", total);
  std::printf("  %-42s %8.1f MiB\n", "peak resident", static_cast<double>(usage.ru_maxrss) / 1024);
  return 0;
}
