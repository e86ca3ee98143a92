/*
 * Turns a tensor's dims into oneDNN's own dims type and into the dense row-major float32
 * description, for ranks 1 to 6.
 */
#include "platform/net/ops/layouts.h"

namespace platform::net {

dnnl::memory::dims toDims(const std::vector<int64_t>& dims) {
  return dnnl::memory::dims(dims.begin(), dims.end());
}

dnnl::memory::desc plainDesc(const std::vector<int64_t>& dims) {
  using tag = dnnl::memory::format_tag;
  static const tag kTags[] = {tag::a, tag::ab, tag::abc, tag::abcd, tag::abcde, tag::abcdef};
  const std::size_t rank = dims.size();
  // Other ranks, a scalar's 0 included, get an empty description.
  if (rank < 1 || rank > 6) return {};
  return dnnl::memory::desc(toDims(dims), dnnl::memory::data_type::f32, kTags[rank - 1]);
}

bool isPlain(const dnnl::memory::desc& desc, const std::vector<int64_t>& dims) {
  return desc == plainDesc(dims);
}

}  // namespace platform::net
