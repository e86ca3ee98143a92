// The nodes to run, and the fusions: a Conv absorbs the Relu (or Clip from 0) after it, and an Add
// of its result and an earlier tensor that is not needed afterwards (the convolution adds into that
// tensor's memory).

#include <numeric>
#include <utility>

#include "platform/net/plan_passes.h"

namespace platform::net::planning {

Outline outline(const Graph& graph, const Resolved& resolved) {
  Outline o;
  const int nv = static_cast<int>(graph.values.size());
  o.producer.assign(nv, -1);
  o.users.assign(nv, {});
  for (int node : resolved.compute) {
    const Node& n = graph.nodes[node];
    Draft d;
    d.node = node;
    d.kind = n.kind;
    const int leading = opInfo(n.kind).activations;
    const std::size_t activations =
        leading == kAllInputs ? n.inputs.size() : static_cast<std::size_t>(leading);
    for (std::size_t k = 0; k < activations; ++k) d.inputs.push_back(resolved.same[n.inputs[k]]);
    d.output = resolved.same[n.outputs[0]];
    d.inPlace.assign(d.inputs.size(), 0);
    if (n.kind == OpKind::kClip) {
      // Checked when resolved: constant floats where given.
      if (n.inputs.size() > 1 && n.inputs[1] >= 0)
        d.clipMin = resolved.constants[n.inputs[1]]->floats[0];
      if (n.inputs.size() > 2 && n.inputs[2] >= 0)
        d.clipMax = resolved.constants[n.inputs[2]]->floats[0];
    }
    if (n.kind == OpKind::kLeakyRelu) d.alpha = n.alpha;
    const int id = static_cast<int>(o.drafts.size());
    for (int v : d.inputs) o.users[v].push_back(id);
    o.producer[d.output] = id;
    o.drafts.push_back(std::move(d));
  }
  o.output = resolved.same[graph.output];
  o.store.resize(nv);
  std::iota(o.store.begin(), o.store.end(), 0);
  o.sumTarget.assign(nv, 0);
  return o;
}

void fuse(Outline* outline) {
  Outline& o = *outline;
  std::vector<Draft>& drafts = o.drafts;
  // Conv → Relu, and Conv → Clip from 0 (a ReLU with an upper bound, such as ReLU6).
  for (int i = 0; i < static_cast<int>(drafts.size()); ++i) {
    Draft& d = drafts[i];
    if (d.kind != OpKind::kConv || d.output == o.output || o.users[d.output].size() != 1) continue;
    Draft& next = drafts[o.users[d.output][0]];
    const bool boundedRelu = next.kind == OpKind::kClip && next.clipMin == 0.0f;
    if ((next.kind != OpKind::kRelu && !boundedRelu) || next.dead) continue;
    d.relu = true;
    if (boundedRelu) d.clipMax = next.clipMax;
    d.output = next.output;
    next.dead = true;
    o.producer[d.output] = i;
  }
  // Add(conv result, earlier tensor): the convolution adds its result into the earlier
  // tensor's memory. That tensor must not be needed afterwards, nor be part of a Concat
  // (whose readers would see it change), nor be the convolution's own input.
  for (int j = 0; j < static_cast<int>(drafts.size()); ++j) {
    Draft& add = drafts[j];
    if (add.kind != OpKind::kAdd || add.dead) continue;
    for (int k = 0; k < 2; ++k) {
      const int x = add.inputs[k], b = add.inputs[1 - k];
      const int p = o.producer[x];
      if (x == b || x == o.output || b == o.output || p < 0) continue;
      Draft& conv = drafts[p];
      if (conv.kind != OpKind::kConv || conv.sum || o.users[x].size() != 1) continue;
      const int pb = o.producer[b];
      if (pb < 0 || pb >= p) continue;
      bool free = true;
      for (int c : o.users[b]) {
        if (c == j) continue;
        if (c >= p || drafts[c].kind == OpKind::kConcat) free = false;
      }
      if (!free) continue;
      conv.sum = true;
      conv.inputs.push_back(b);
      conv.inPlace.push_back(0);
      conv.output = add.output;
      add.dead = true;
      o.producer[add.output] = p;
      o.store[add.output] = o.store[b];
      o.sumTarget[o.store[b]] = 1;
      break;
    }
  }
}

}  // namespace platform::net::planning
