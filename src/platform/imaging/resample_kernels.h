#pragma once

// The inner loops of the network input's Lanczos filter (network_input.cc), one table of them
// for each instruction set: built for AVX2 and AVX-512 in files of their own and chosen at run
// time. Every table computes exactly what the baseline one does, bit for bit: the same
// products, summed in the same order, only more of them side by side.

#include <cstddef>
#include <cstdint>

namespace platform::resample {

struct Kernels {
  const char* name;
  // Pixel x of `out` (4 floats: R, G, B, unused) for x in [0, outputs): the `taps` pixels of
  // `line` (4 floats each) from first[x] on, weighted by weights[x × taps ...]. The products
  // go into four sums by tap (tap k into sum k mod 4, the taps after the last whole four into
  // sum 0), added as (sum 0 + sum 1) + (sum 2 + sum 3).
  void (*alongX)(const float* line, const int* first, const float* weights, std::size_t taps,
                 std::size_t outputs, float* out);
  // `count` floats of `sum`: rows[0][i] × weights[0] + rows[1][i] × weights[1] + ..., from 0,
  // in order of the rows.
  void (*alongY)(const float* const* rows, const float* weights, std::size_t taps,
                 std::size_t count, float* sum);
  // `pixels` pixels of `sum` (4 floats each) into the three planes from `planes` on, `plane`
  // floats apart: each channel rounded to a whole 8-bit value and normalised (network_values.h).
  void (*toPlanes)(const float* sum, std::size_t pixels, float* planes, std::size_t plane);
  // `count` bytes of `in` as floats.
  void (*widen)(const std::uint8_t* in, std::size_t count, float* out);
};

// The baseline kernels (any x86-64 CPU), those built for AVX2 and for AVX-512 (null where the
// CPU lacks the instruction set), and the fastest this CPU runs.
const Kernels& baselineKernels();
const Kernels* avx2Kernels();
const Kernels* avx512Kernels();
const Kernels& bestKernels();

// The scaling uses `kernels` from now on (null: bestKernels()), for benchmarks and tests.
void useKernels(const Kernels* kernels);
const Kernels& kernelsInUse();

namespace detail {
const Kernels& avx2Table();
const Kernels& avx512Table();
}  // namespace detail

}  // namespace platform::resample
