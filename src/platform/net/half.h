#pragma once

// IEEE 754 half precision to single precision, exact for every value.

#include <cstddef>
#include <cstdint>

namespace platform::net {

float halfToFloat(uint16_t bits);

// Widens `count` halves read from `src` (little-endian, any alignment) into `dst`. False when
// one of them is an infinity or NaN.
bool widenHalf(const void* src, float* dst, std::size_t count);

// True when none of the `count` halves read from `src` (any alignment) is an infinity or NaN;
// large counts are checked in pieces on the work pool.
bool halvesFinite(const void* src, std::size_t count);

// True when none of the `count` floats is an infinity or NaN.
bool allFinite(const float* values, std::size_t count);

}  // namespace platform::net
