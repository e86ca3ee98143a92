// net-bench [--threads N] [--runs N] [--conv direct|auto|winograd|fast] [--model PATH]
//           [--precision auto|f32|bf16] [--avx2] [--sizes HxW,HxW...] [--profile]
//           [--tile 4|6] [--plan-only]
//
// Loads the network and runs it at each size: prints the load time, the first run's time
// (which makes the plan for the size, as the tool's one run does), the median and minimum of
// the further runs, and the peak resident memory during that size's runs. Pin it to compare:
// taskset -c 0,1 net-bench --threads 2. --precision f32 forces single precision where the CPU
// would run bfloat16 (--conv chooses among the single-precision convolutions). --avx2 makes the
// plan a CPU with AVX2 but no AVX-512 makes: single precision, channel blocks of 8 on the AVX2
// kernels, oneDNN held to AVX2 (as every run of a build with -DTOVALEN_AVX2_ONLY=ON). Each size's
// line ends with a hash of the matte's bytes, to tell whether two builds give the same bits.
// --tile 4 or 6 takes that tile side for every single-precision Winograd layer instead of
// choosing per layer (4: the plans before F(6×6, 3×3) was added, bit for bit).

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <dnnl.hpp>

#include "platform/host/cpus.h"
#include "platform/net/graph.h"
#include "platform/net/network.h"
#include "platform/net/onnx_loader.h"
#include "platform/net/ops/weight_cache.h"
#include "platform/net/plan.h"

namespace net = platform::net;

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// A line of /proc/self/status, in MiB.
double statusMiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::strlen(key)) / 1024.0;
  }
  return -1;
}

// Starts a new peak of resident memory (Linux: VmHWM is reset by writing 5 to clear_refs).
void resetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

// The same pseudo-random input the ONNX Runtime peer feeds.
std::vector<float> input(int h, int w) {
  std::vector<float> x(static_cast<std::size_t>(3) * h * w);
  uint32_t s = 12345;
  for (float& v : x) {
    s = s * 1103515245u + 12345u;
    v = (static_cast<float>((s >> 16) % 256) - 128.0f) / 256.0f;
  }
  return x;
}

// FNV-1a of the matte's bytes.
unsigned long long hashOf(const std::vector<float>& matte) {
  unsigned long long h = 14695981039346656037ull;
  const auto* bytes = reinterpret_cast<const unsigned char*>(matte.data());
  for (std::size_t i = 0; i < matte.size() * sizeof(float); ++i)
    h = (h ^ bytes[i]) * 1099511628211ull;
  return h;
}

int usage() {
  std::fprintf(stderr,
               "usage: net-bench [--threads N] [--runs N] [--conv direct|auto|winograd|fast] "
               "[--model PATH] [--precision auto|f32|bf16] [--avx2] [--sizes HxW,...] "
               "[--tile 4|6] [--profile] [--plan-only]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 0, runs = 5, tile = 0;
  bool profile = false, planOnly = false, avx2 = false;
  std::string model = TOVALEN_MODEL_PATH, conv = "default", precision = "auto";
  std::vector<std::pair<int, int>> sizes{{1024, 1024}, {672, 1024}};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--threads" && hasValue) {
      threads = std::atoi(argv[++i]);
    } else if (a == "--runs" && hasValue) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--conv" && hasValue) {
      conv = argv[++i];
    } else if (a == "--model" && hasValue) {
      model = argv[++i];
    } else if (a == "--precision" && hasValue) {
      precision = argv[++i];
    } else if (a == "--sizes" && hasValue) {
      sizes.clear();
      std::string list = argv[++i];
      for (std::size_t at = 0; at <= list.size();) {
        const std::size_t end = std::min(list.find(',', at), list.size());
        int h = 0, w = 0;
        if (std::sscanf(list.substr(at, end - at).c_str(), "%dx%d", &h, &w) != 2) return usage();
        sizes.emplace_back(h, w);
        at = end + 1;
      }
    } else if (a == "--tile" && hasValue) {
      tile = std::atoi(argv[++i]);
      if (tile != 4 && tile != 6) return usage();
    } else if (a == "--avx2") {
      avx2 = true;
    } else if (a == "--profile") {
      profile = true;
    } else if (a == "--plan-only") {
      planOnly = true;
    } else {
      return usage();
    }
  }
  net::settleOneDnn();  // as the tool does at start-up
  if (threads > 0) platform::host::setThreadBudget(threads);
  net::PlanSettings settings;
  settings.threads = platform::host::threadBudget();
  settings.profile = profile;
  settings.winogradTile = tile;
  if (conv == "direct") {
    settings.convAlgorithm = net::ConvAlgorithm::kDirect;
  } else if (conv == "auto") {
    settings.convAlgorithm = net::ConvAlgorithm::kAuto;
  } else if (conv == "winograd") {
    settings.convAlgorithm = net::ConvAlgorithm::kWinograd;
  } else if (conv == "fast") {
    settings.convAlgorithm = net::ConvAlgorithm::kFast;
  } else if (conv != "default") {
    return usage();
  }
  if (precision == "f32") {
    settings.precision = net::Precision::kFloat32;
  } else if (precision == "bf16") {
    settings.precision = net::Precision::kBfloat16;
  } else if (precision != "auto") {
    return usage();
  }
  if (avx2) {
    settings.precision = net::Precision::kFloat32;
    settings.channelBlock = 8;
    dnnl::set_max_cpu_isa(dnnl::cpu_isa::avx2);
  }

  // What Network::load does.
  std::string error;
  auto start = Clock::now();
  auto graph = net::readOnnxFile(model, &error);
  malloc_trim(0);
  const double loadMs = msSince(start);
  if (!graph) {
    std::fprintf(stderr, "net-bench: %s\n", error.c_str());
    return 1;
  }
  std::printf(
      "model %s, %d threads, convolution %s, precision %s: load %.0f ms, RSS after load %.0f "
      "MiB\n",
      model.c_str(), settings.threads, conv.c_str(), precision.c_str(), loadMs,
      statusMiB("VmRSS:"));

  net::WeightCache weights;
  net::Workspace workspace;
  for (const auto& [h, w] : sizes) {
    const std::vector<float> x = input(h, w);
    std::vector<float> matte(static_cast<std::size_t>(h) * w);
    resetPeak();
    start = Clock::now();
    auto plan = net::Plan::make(*graph, {1, 3, h, w}, settings, &weights, &error);
    const double planMs = msSince(start);
    if (plan && planOnly) {
      std::map<std::string, int> count;
      for (const auto& s : plan->steps())
        ++count[std::string(net::opName(s.kind)) + " " + s.implementation];
      std::printf("%dx%d: plan %.0f ms, workspace %.0f MiB, RSS %.0f MiB\n", h, w, planMs,
                  static_cast<double>(plan->workspaceBytes()) / (1 << 20), statusMiB("VmRSS:"));
      for (const auto& [k, n] : count) std::printf("  %-48s %4d steps\n", k.c_str(), n);
      continue;
    }
    if (!plan || !plan->run(x.data(), matte.data(), &workspace, &error)) {
      std::fprintf(stderr, "net-bench: %dx%d: %s\n", h, w, error.c_str());
      return 1;
    }
    const double firstMs = msSince(start);
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) {
      start = Clock::now();
      if (!plan->run(x.data(), matte.data(), &workspace, &error)) {
        std::fprintf(stderr, "net-bench: %s\n", error.c_str());
        return 1;
      }
      times.push_back(msSince(start));
    }
    std::sort(times.begin(), times.end());
    std::printf(
        "%dx%d %s: first %.0f ms (plan %.0f ms), median %.0f ms, min %.0f ms over %d runs, "
        "peak RSS %.0f MiB (workspace %.0f MiB), matte %016llx\n",
        h, w, plan->precision() == net::Precision::kBfloat16 ? "bf16" : "f32", firstMs, planMs,
        times[times.size() / 2], times.front(), runs, statusMiB("VmHWM:"),
        static_cast<double>(plan->workspaceBytes()) / (1 << 20), hashOf(matte));
    if (profile) {
      // Per operator and implementation, averaged over all runs (the first included).
      // Per operator and implementation: steps, the mean of the further runs, the first run,
      // and the making of the plan.
      struct Sum {
        int steps = 0;
        double run = 0, first = 0, prepare = 0;
      };
      std::map<std::string, Sum> byKind;
      for (const auto& s : plan->steps()) {
        Sum& e = byKind[std::string(net::opName(s.kind)) + " " + s.implementation];
        e.steps += 1;
        e.run += (s.milliseconds - s.firstMilliseconds) / runs;
        e.first += s.firstMilliseconds;
        e.prepare += s.prepareMilliseconds;
      }
      std::printf("  %-44s %5s %9s %9s %9s\n", "operator", "steps", "run ms", "first ms",
                  "plan ms");
      for (const auto& [k, v] : byKind)
        std::printf("  %-44s %5d %9.1f %9.1f %9.1f\n", k.c_str(), v.steps, v.run, v.first,
                    v.prepare);
      if (std::getenv("NET_BENCH_STEPS")) {
        for (const auto& s : plan->steps())
          std::printf("  step %-60s %-32s run %8.2f first %8.2f plan %8.2f ms\n", s.where.c_str(),
                      s.implementation.c_str(), (s.milliseconds - s.firstMilliseconds) / runs,
                      s.firstMilliseconds, s.prepareMilliseconds);
      }
    }
    std::fflush(stdout);
  }
  return 0;
}
