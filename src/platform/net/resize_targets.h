#pragma once

// Where a Resize's height and width come from in the foreground network.
//
// The stored graph holds each Resize target's height and width as constants, computed for the
// one input size the file was exported at. Taken as they are, every upsampling at another size
// would give a tensor of the wrong size, and the Concat that joins it with a tensor of the
// encoder would refuse it: the network would run at 1024 × 1024 only, and a photo that is not
// square could not keep its proportions. Every upsampling in it means "to the size of the
// tensor it is joined with", so the target is taken from the other input of the Concat the
// result feeds, or from the network input for a result that goes to a Sigmoid (a side output,
// at the input's size). Without either, the target is the one the node gives.

#include <vector>

#include "platform/net/graph.h"

namespace platform::net {

class ResizeTargets {
 public:
  // `needed` (per node): the nodes the output depends on; only their uses of a value count.
  ResizeTargets(const Graph& graph, const std::vector<char>& needed);

  enum class From {
    kNode,    // the node's own sizes or scales
    kJoined,  // the tensor its result is joined with
    kInput,   // the network input
  };
  // Where the height and width of Resize node `node`'s result come from; with kJoined,
  // `*joined` is the value the result is joined with.
  From source(int node, int* joined) const;

 private:
  // A consumer of `v` of kind `kind` among the needed nodes, looking through Casts, and the
  // value it reads (`v` or a cast of it); -1 if none.
  int consumerThroughCasts(int v, OpKind kind, int* read) const;

  const Graph& graph_;
  std::vector<std::vector<int>> consumers_;  // per value
};

}  // namespace platform::net
