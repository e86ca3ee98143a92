#include "platform/host/cpu_features.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace platform::host {
namespace {

#if defined(__x86_64__)
CpuFeatures probe() {
  CpuFeatures f;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
  const bool osxsave = (ecx & (1u << 27)) != 0;
  const bool avx = (ecx & (1u << 28)) != 0;
  const bool fma = (ecx & (1u << 12)) != 0;
  const bool f16c = (ecx & (1u << 29)) != 0;
  if (!osxsave || !avx) return f;
  // Which register states the system saves: XMM and YMM (bits 1, 2), and for AVX-512 the
  // opmask and both halves of the ZMM registers (bits 5 to 7).
  unsigned lo = 0, hi = 0;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  const bool ymm = (lo & 0x6u) == 0x6u;
  const bool zmm = ymm && (lo & 0xe0u) == 0xe0u;
  if (!ymm) return f;
  f.f16c = f16c;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
    f.avx2Fma = fma && (ebx & (1u << 5)) != 0;
    f.avx512f = zmm && f.avx2Fma && (ebx & (1u << 16)) != 0;
    const bool dq = (ebx & (1u << 17)) != 0, bw = (ebx & (1u << 30)) != 0,
               vl = (ebx & (1u << 31)) != 0;
    // Subleaf 1 exists when subleaf 0 reports it (in EAX).
    const unsigned subleaves = eax;
    unsigned eax1 = 0, ebx1 = 0, ecx1 = 0, edx1 = 0;
    if (f.avx512f && dq && bw && vl && subleaves >= 1 &&
        __get_cpuid_count(7, 1, &eax1, &ebx1, &ecx1, &edx1))
      f.avx512Bf16 = (eax1 & (1u << 5)) != 0;
  }
#if defined(TOVALEN_AVX2_ONLY)
  f.avx512f = false;
  f.avx512Bf16 = false;
#endif
  return f;
}
#else
CpuFeatures probe() { return {}; }
#endif

}  // namespace

const CpuFeatures& cpuFeatures() {
  static const CpuFeatures features = probe();
  return features;
}

}  // namespace platform::host
