#pragma once

// The weights of a network's convolutions in the forms its implementations asked for (oneDNN's
// layouts, or forms of their own), made once and kept across the plans of a network, so that a
// second input size does not hold a second copy.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <dnnl.hpp>

#include "platform/net/graph.h"

namespace platform::net {

class WeightCache {
 public:
  // `weights` (OIHW float32) from output channel `firstOutput` on, as many as `plain` (their
  // plain description) holds, reordered to `want` (which may convert them to bfloat16); made on
  // the first request.
  dnnl::memory get(const Tensor* weights, const dnnl::memory::desc& plain,
                   const dnnl::memory::desc& want, const dnnl::engine& engine,
                   int64_t firstOutput = 0);

  // What an implementation makes of `weights` in a form of its own (transformed, rounded),
  // named by `form`: made by `make` on the first request (null when it fails) and kept for
  // every plan of the network.
  std::shared_ptr<const void> prepared(const Tensor* weights, std::string_view form,
                                       const std::function<std::shared_ptr<const void>()>& make);

 private:
  struct Prepared {
    const Tensor* weights;
    std::string form;
    std::shared_ptr<const void> data;
  };
  std::vector<Prepared> prepared_;
  struct Entry {
    const Tensor* weights;
    int64_t firstOutput;
    dnnl::memory::desc desc;
    dnnl::memory memory;
    std::shared_ptr<void> storage;  // what `memory` points into, unless the graph's own
  };
  std::vector<Entry> entries_;
};

}  // namespace platform::net
