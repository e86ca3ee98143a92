/*
 * Finds what a Resize's result is used for by searching forward through the needed nodes, looking
 * through Casts; a usable Concat decides before a Sigmoid does.
 */
#include "platform/net/resize_targets.h"

namespace platform::net {

ResizeTargets::ResizeTargets(const Graph& graph, const std::vector<char>& needed)
    : graph_(graph), consumers_(graph.values.size()) {
  for (int i = 0; i < static_cast<int>(graph.nodes.size()); ++i) {
    if (!needed[i]) continue;
    for (int v : graph.nodes[i].inputs)
      if (v >= 0) consumers_[v].push_back(i);
  }
}

int ResizeTargets::consumerThroughCasts(int v, OpKind kind, int* read) const {
  std::vector<int> stack{v};
  while (!stack.empty()) {
    const int x = stack.back();
    stack.pop_back();
    for (int c : consumers_[x]) {
      const Node& n = graph_.nodes[c];
      if (n.kind == OpKind::kCast) {
        stack.push_back(n.outputs[0]);
      } else if (n.kind == kind) {
        // The consumer lists x, perhaps a cast of the value asked for, so source() needs it to
        // tell the Concat's other inputs apart.
        if (read) *read = x;
        return c;
      }
    }
  }
  return -1;
}

ResizeTargets::From ResizeTargets::source(int node, int* joined) const {
  const int result = graph_.nodes[node].outputs[0];
  int read = -1;
  const int cat = consumerThroughCasts(result, OpKind::kConcat, &read);
  if (cat >= 0) {
    for (int v : graph_.nodes[cat].inputs) {
      // The first input that is another value wins; a Concat with none falls through to the
      // Sigmoid test.
      if (v == read) continue;
      *joined = v;
      return From::kJoined;
    }
  }
  if (consumerThroughCasts(result, OpKind::kSigmoid, nullptr) >= 0) return From::kInput;
  return From::kNode;
}

}  // namespace platform::net
