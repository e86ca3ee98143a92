// The baseline resampling kernels (128-bit vectors, any x86-64 CPU) and the choice among the
// tables by what the CPU runs.

#include <atomic>
#include <cstring>

// kernelsInUse() hands out the table last stored by useKernels or, while that is null, the widest
// one the CPU runs: AVX-512, then AVX2, then the baseline. The macro has to come before the kernel
// header, which names its namespace after it.
#define TOVALEN_RESAMPLE_ISA_NAMESPACE baseline
#include "platform/host/cpu_features.h"
#include "platform/imaging/resample_kernels_impl.h"

namespace platform::resample::detail::baseline {
namespace {

struct Sse {
  static constexpr int P = 1;
  static constexpr int kFloats = 4;
  typedef Pixel V;
  static V load(const float* p) { return loadPixel(p); }
  static V spread(const float* w) { return V{w[0], w[0], w[0], w[0]}; }
  // The index is always 0 here: alongX asks for pixel m % P, and P is 1, so its four sums fill
  // four vectors.
  static Pixel pixel(V v, int) { return v; }
};

}  // namespace
}  // namespace platform::resample::detail::baseline

namespace platform::resample {

const Kernels& baselineKernels() {
  return detail::baseline::table<detail::baseline::Sse>("baseline");
}

const Kernels* avx2Kernels() {
  return host::cpuFeatures().avx2Fma ? &detail::avx2Table() : nullptr;
}

const Kernels* avx512Kernels() {
  return host::cpuFeatures().avx512f ? &detail::avx512Table() : nullptr;
}

const Kernels& bestKernels() {
  // The CPU is asked on the first call only; later calls reuse the reference.
  static const Kernels& best = avx512Kernels() ? *avx512Kernels()
                               : avx2Kernels() ? *avx2Kernels()
                                               : baselineKernels();
  return best;
}

namespace {
// Holds a pointer, not a copy, so a table given to useKernels must outlive its use.
std::atomic<const Kernels*> chosen{nullptr};
}  // namespace

void useKernels(const Kernels* kernels) { chosen.store(kernels, std::memory_order_relaxed); }

const Kernels& kernelsInUse() {
  const Kernels* kernels = chosen.load(std::memory_order_relaxed);
  return kernels ? *kernels : bestKernels();
}

}  // namespace platform::resample
