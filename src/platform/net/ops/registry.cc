// The operators' table of implementations (op.h), checked to give every computed kind its
// reference one.
#include <span>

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
    // Compared for equality so that both mistakes fail: a computed kind with no reference row, and
    // a folded kind that has one.
    if (reference != op.computed) return false;
  }
  // The loop above looks at reference rows only; this one also rejects a folded kind listed under
  // another name.
  for (const Implementation& impl : kImplementations)
    if (!opInfo(impl.kind).computed) return false;
  return true;
}
static_assert(coversTheComputedKinds(),
              "every computed kind needs a reference implementation, and only those");

}  // namespace

std::span<const Implementation> implementations() { return kImplementations; }

}  // namespace platform::net
