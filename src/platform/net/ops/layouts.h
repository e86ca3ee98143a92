#pragma once

// The oneDNN descriptions the operator implementations share: dims, and the plain row-major
// float32 layout.

#include <cstdint>
#include <vector>

#include <dnnl.hpp>

namespace platform::net {

dnnl::memory::dims toDims(const std::vector<int64_t>& dims);
// Plain row-major float32 (nchw for 4-d).
dnnl::memory::desc plainDesc(const std::vector<int64_t>& dims);
bool isPlain(const dnnl::memory::desc& desc, const std::vector<int64_t>& dims);

}  // namespace platform::net
