#pragma once

// What the CPU can run, probed once for the whole program: the instruction sets the network's
// kernels are built for, each only when the system also saves its registers. A build with
// TOVALEN_AVX2_ONLY (for benchmarks) reports no AVX-512.

namespace platform::host {

struct CpuFeatures {
  bool avx2Fma = false;  // AVX2 and FMA
  bool avx512f = false;  // AVX-512 Foundation
  bool f16c = false;     // half-precision conversions (with AVX)
  // AVX-512 with the byte/word, double/quad and vector-length extensions and the bfloat16
  // dot products (VDPBF16PS): multiplications of bfloat16 pairs summed in single precision.
  bool avx512Bf16 = false;
};

const CpuFeatures& cpuFeatures();

}  // namespace platform::host
