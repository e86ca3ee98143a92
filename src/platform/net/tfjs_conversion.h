#pragma once

// The conversion of a TensorFlow.js graph (tfjs_graph.h: read and checked) into the runner's
// graph, one TensorFlow operator at a time (the operators tfjs_reader.h lists): only the nodes
// that lead to the tensors asked for, TensorFlow's NHWC as the runner's NCHW (filters reordered
// from HWIO to OIHW, a depthwise filter to a grouped one, float16 weights widened once), a Pad
// folded into the convolution or pooling that reads it, a bias added after a convolution into
// the convolution, the input's normalisation set apart, and the outputs joined along the
// channels (finer ones folded to the coarsest stride first).

#include <string>
#include <vector>

#include "platform/net/tfjs_graph.h"
#include "platform/net/tfjs_reader.h"

namespace platform::net::tfjs {

// The graph of `file` that computes the nodes `outputs` names, joined, into `model`. False plus
// a message (naming the node) when a node cannot be converted.
bool convertGraph(GraphFile& file, const std::vector<std::string>& outputs, TfjsModel* model,
                  std::string* error);

}  // namespace platform::net::tfjs
