/*
 * Keeps converted weights in two lists searched linearly, one for oneDNN layouts and one for named
 * forms. Both match a tensor by its address, so it must stay alive and unchanged while the cache
 * is used.
 */
#include "platform/net/ops/weight_cache.h"

#include <new>

#include "platform/net/memory.h"

namespace platform::net {

dnnl::memory WeightCache::get(const Tensor* weights, const dnnl::memory::desc& plain,
                              const dnnl::memory::desc& want, const dnnl::engine& engine,
                              int64_t firstOutput) {
  for (const Entry& e : entries_)
    if (e.weights == weights && e.firstOutput == firstOutput && e.desc == want) return e.memory;
  // OIHW: the output channels from firstOutput on are one run of the weights.
  const auto& d = weights->dims;
  // For 64 × 32 × 3 × 3 weights, firstOutput 16 skips 16 * 32 * 9 = 4608 floats.
  const auto offset = static_cast<std::size_t>(firstOutput * d[1] * d[2] * d[3]);
  // oneDNN only reads these.
  dnnl::memory src(plain, engine, const_cast<float*>(weights->values()) + offset);
  // No copy is needed: the entry points into the tensor's own values and owns no storage.
  if (want == plain) {
    entries_.push_back({weights, firstOutput, want, src, nullptr});
    return src;
  }
  const std::size_t bytes = want.get_size();
  std::shared_ptr<void> storage(allocateLarge(bytes), [bytes](void* p) { freeLarge(p, bytes); });
  if (!storage) throw std::bad_alloc();
  dnnl::memory dst(want, engine, storage.get());
  dnnl::stream stream(engine);
  dnnl::reorder(src, dst).execute(stream, src, dst);
  stream.wait();
  // The dnnl::memory does not own the buffer given to it, so the entry must hold the storage.
  entries_.push_back({weights, firstOutput, want, dst, std::move(storage)});
  return dst;
}

std::shared_ptr<const void> WeightCache::prepared(
    const Tensor* weights, std::string_view form,
    const std::function<std::shared_ptr<const void>()>& make) {
  for (const Prepared& p : prepared_)
    if (p.weights == weights && p.form == form) return p.data;
  std::shared_ptr<const void> data = make();
  // A null result is not kept, so the next request calls make again.
  if (data) prepared_.push_back({weights, std::string(form), data});
  return data;
}

}  // namespace platform::net
