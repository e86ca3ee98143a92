// AVX-512 kernels, channel block 16. This file alone is compiled with -mavx512f (and -mf16c).

// GCC 12 reports its own AVX-512 intrinsics' undefined pass-through operands as possibly
// uninitialised once they are inlined (a false positive fixed in GCC 13).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#define TOVALEN_WINOGRAD_ISA_NAMESPACE avx512
#include "platform/net/winograd/avx512_vector.h"
#include "platform/net/winograd/kernels_impl.h"

namespace platform::net::winograd::detail {

const Kernels& avx512Kernels(int tile) {
  return tile == 6 ? avx512::kernelTable<avx512::Avx512, avx512::F63>()
                   : avx512::kernelTable<avx512::Avx512, avx512::F43>();
}

}  // namespace platform::net::winograd::detail
