// Producers write straight into their slice of a Concat's result where the layouts allow:
// one image, and the same layout for the part and the whole with slices on block bounds.
// Then a slice of the whole, in the part's layout, is the same memory as the part.

#include <algorithm>

#include "platform/net/plan_passes.h"

namespace platform::net::planning {

void placeConcats(const Resolved& resolved, int block, Outline* outline) {
  Outline& o = *outline;
  const auto& shapes = resolved.shapes;
  const int nv = static_cast<int>(shapes.size());
  o.parent.assign(nv, -1);
  o.channel.assign(nv, 0);
  for (Draft& c : o.drafts) {
    if (c.kind != OpKind::kConcat || c.dead) continue;
    const int whole = o.store[c.output];
    const auto& dims = shapes[c.output];
    if (dims[0] != 1 || o.sumTarget[whole]) continue;
    bool fits = true;
    int64_t offset = 0;
    for (int v : c.inputs) {
      if (blocked(shapes[v], block) != blocked(dims, block) ||
          (blocked(dims, block) && offset % block != 0))
        fits = false;
      offset += shapes[v][1];
    }
    if (!fits) continue;
    offset = 0;
    std::vector<int> seen;
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
      const int v = c.inputs[i];
      const int s = o.store[v];
      const bool again = std::find(seen.begin(), seen.end(), s) != seen.end();
      if (o.producer[v] >= 0 && o.parent[s] < 0 && s != whole && !again) {
        o.parent[s] = whole;
        o.channel[s] = offset;
        c.inPlace[i] = 1;
      }
      seen.push_back(s);
      offset += shapes[v][1];
    }
  }
}

}  // namespace platform::net::planning
