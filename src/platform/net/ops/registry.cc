// The operators' table of implementations (op.h), checked to give every computed kind its
// reference one, and the helpers implementations share: oneDNN dims, plain layouts, the weight
// cache.
#include <new>
#include <span>

#include "platform/net/memory.h"
#include "platform/net/ops/bf16_conv.h"
#include "platform/net/ops/blocked.h"
#include "platform/net/ops/clip.h"
#include "platform/net/ops/depthwise.h"
#include "platform/net/ops/onednn.h"
#include "platform/net/ops/op.h"
#include "platform/net/ops/reference_operators.h"
#include "platform/net/ops/winograd_conv.h"

namespace platform::net {

namespace {

// The one table of implementations. For each kind, a plan takes the first whose prepare()
// accepts the step (unless told to prefer the reference ones).
constexpr Implementation kImplementations[] = {
    {OpKind::kConv, "depthwise", depthwise::makeConv},
    {OpKind::kConv, "winograd", winograd_conv::makeConv},
    {OpKind::kConv, "onednn bf16", bf16_conv::makeConv},
    {OpKind::kConv, "onednn", onednn::makeConv},
    {OpKind::kConv, "reference", reference::makeConv},
    {OpKind::kMaxPool, "blocked", blocked::makeMaxPool},
    {OpKind::kMaxPool, "onednn", onednn::makeMaxPool},
    {OpKind::kMaxPool, "reference", reference::makeMaxPool},
    {OpKind::kResize, "blocked", blocked::makeResize},
    {OpKind::kResize, "onednn", onednn::makeResize},
    {OpKind::kResize, "reference", reference::makeResize},
    {OpKind::kConcat, "blocked", blocked::makeConcat},
    {OpKind::kConcat, "onednn", onednn::makeConcat},
    {OpKind::kConcat, "reference", reference::makeConcat},
    {OpKind::kAdd, "blocked", blocked::makeAdd},
    {OpKind::kAdd, "onednn", onednn::makeAdd},
    {OpKind::kAdd, "reference", reference::makeAdd},
    {OpKind::kRelu, "blocked", blocked::makeRelu},
    {OpKind::kRelu, "onednn", onednn::makeRelu},
    {OpKind::kRelu, "reference", reference::makeRelu},
    {OpKind::kSigmoid, "blocked", blocked::makeSigmoid},
    {OpKind::kSigmoid, "onednn", onednn::makeSigmoid},
    {OpKind::kSigmoid, "reference", reference::makeSigmoid},
    {OpKind::kClip, "elementwise", clip::makeClip},
    {OpKind::kClip, "reference", reference::makeClip},
    {OpKind::kLeakyRelu, "onednn", onednn::makeLeakyRelu},
    {OpKind::kLeakyRelu, "reference", reference::makeLeakyRelu},
};

// Every kind that runs on activations has the reference implementation, which takes any step
// in plain nchw, so that a plan can always be made; the folded kinds have none.
constexpr bool coversTheComputedKinds() {
  for (const OpInfo& op : kOperators) {
    bool reference = false;
    for (const Implementation& impl : kImplementations)
      reference = reference || (impl.kind == op.kind && impl.name == kReferenceImplementation);
    if (reference != op.computed) return false;
  }
  for (const Implementation& impl : kImplementations)
    if (!opInfo(impl.kind).computed) return false;
  return true;
}
static_assert(coversTheComputedKinds(),
              "every computed kind needs a reference implementation, and only those");

}  // namespace

std::span<const Implementation> implementations() { return kImplementations; }

dnnl::memory::dims toDims(const std::vector<int64_t>& dims) {
  return dnnl::memory::dims(dims.begin(), dims.end());
}

dnnl::memory::desc plainDesc(const std::vector<int64_t>& dims) {
  using tag = dnnl::memory::format_tag;
  static const tag kTags[] = {tag::a, tag::ab, tag::abc, tag::abcd, tag::abcde, tag::abcdef};
  const std::size_t rank = dims.size();
  if (rank < 1 || rank > 6) return {};
  return dnnl::memory::desc(toDims(dims), dnnl::memory::data_type::f32, kTags[rank - 1]);
}

bool isPlain(const dnnl::memory::desc& desc, const std::vector<int64_t>& dims) {
  return desc == plainDesc(dims);
}

dnnl::memory WeightCache::get(const Tensor* weights, const dnnl::memory::desc& plain,
                              const dnnl::memory::desc& want, const dnnl::engine& engine,
                              int64_t firstOutput) {
  for (const Entry& e : entries_)
    if (e.weights == weights && e.firstOutput == firstOutput && e.desc == want) return e.memory;
  // OIHW: the output channels from firstOutput on are one run of the weights.
  const auto& d = weights->dims;
  const auto offset = static_cast<std::size_t>(firstOutput * d[1] * d[2] * d[3]);
  // oneDNN only reads these.
  dnnl::memory src(plain, engine, const_cast<float*>(weights->values()) + offset);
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
  entries_.push_back({weights, firstOutput, want, dst, std::move(storage)});
  return dst;
}

std::shared_ptr<const void> WeightCache::prepared(
    const Tensor* weights, std::string_view form,
    const std::function<std::shared_ptr<const void>()>& make) {
  for (const Prepared& p : prepared_)
    if (p.weights == weights && p.form == form) return p.data;
  std::shared_ptr<const void> data = make();
  if (data) prepared_.push_back({weights, std::string(form), data});
  return data;
}

}  // namespace platform::net
