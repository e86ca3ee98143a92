#pragma once

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/net/network.h"

namespace platform {

// The number of bands of rows to work on at once: the network's thread budget, with no band
// smaller than `minRows` rows.
inline std::size_t bandCount(std::size_t rows, std::size_t minRows = 64) {
  const auto budget = static_cast<std::size_t>(std::max(1, net::threadCount()));
  return std::clamp<std::size_t>(rows / std::max<std::size_t>(minRows, 1), 1, budget);
}

// Runs body(band, first, last) for `bands` equal bands of [0, rows), each on a thread of its own
// but the first, which runs on the caller's (as does any band whose thread cannot start).
template <typename Body>
void forRowBands(std::size_t rows, std::size_t bands, Body body) {
  std::vector<std::thread> threads;
  threads.reserve(bands - 1);
  for (std::size_t b = 1; b < bands; ++b) {
    try {
      threads.emplace_back(body, b, rows * b / bands, rows * (b + 1) / bands);
    } catch (const std::system_error&) {
      body(b, rows * b / bands, rows * (b + 1) / bands);
    }
  }
  body(std::size_t{0}, std::size_t{0}, rows / bands);
  for (std::thread& t : threads) t.join();
}

}  // namespace platform
