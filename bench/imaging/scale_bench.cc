// scale-bench PHOTO [--threads N] [--runs N]
//
// The scaling of a decoded photo for the network, as the tool does it before the network's
// looks: the photo at its own proportions and, where its proportions allow a second look, its
// square too, made together (makeNetworkInputs) and one after the other (makeNetworkInput
// twice), with each table of kernels this CPU runs. Prints the median and minimum of the runs
// and whether every way gave the same floats. Pin it to compare:
// taskset -c 0,1 scale-bench photo.jpg --threads 2.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_photo.h"
#include "platform/imaging/network_input.h"
#include "platform/imaging/picture.h"
#include "platform/imaging/resample_kernels.h"
#include "platform/segmentation/second_look.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Timing {
  double median = 0, min = 0;
};

template <typename F>
Timing timeRuns(int runs, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.front()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: scale-bench PHOTO [--threads N] [--runs N]\n");
    return 2;
  }
  int runs = 7;
  const auto picture = benchPhoto(argc, argv, 2, &runs);
  if (!picture) return 1;
  const platform::LookSizes looks = platform::lookSizes(picture->width, picture->height);
  const platform::WorkingSize own = looks.own, side = looks.square;
  const bool square = side.width > 0;
  std::printf("%zux%zu, %d threads: own proportions %dx%d%s\n", picture->width, picture->height,
              platform::host::threadBudget(), own.width, own.height,
              square ? ", and the square" : "");

  std::vector<const platform::resample::Kernels*> tables = {&platform::resample::baselineKernels()};
  if (platform::resample::avx2Kernels()) tables.push_back(platform::resample::avx2Kernels());
  if (platform::resample::avx512Kernels()) tables.push_back(platform::resample::avx512Kernels());

  platform::NetworkInput reference, referenceSquare;
  std::string reason;
  bool same = true;
  for (const platform::resample::Kernels* kernels : tables) {
    platform::resample::useKernels(kernels);
    platform::NetworkInput a, b;
    const Timing apart = timeRuns(runs, [&] {
      platform::makeNetworkInput(*picture, own, &a, &reason);
      if (square) platform::makeNetworkInput(*picture, side, &b, &reason);
    });
    std::printf("  %-8s one after the other  median %7.1f ms  min %7.1f ms\n", kernels->name,
                apart.median, apart.min);
    if (square) {
      platform::NetworkInput c, d;
      const Timing together = timeRuns(
          runs, [&] { platform::makeNetworkInputs(*picture, own, &c, side, &d, &reason); });
      std::printf("  %-8s together             median %7.1f ms  min %7.1f ms\n", kernels->name,
                  together.median, together.min);
      same = same && c.planes == a.planes && d.planes == b.planes;
    }
    if (reference.planes.empty()) {
      reference = a;
      referenceSquare = b;
    }
    same = same && a.planes == reference.planes && b.planes == referenceSquare.planes;
  }
  std::printf("every way gave the same floats: %s\n", same ? "yes" : "NO");
  return same ? 0 : 1;
}
