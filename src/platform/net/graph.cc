/*
 * Readies a loaded graph for execution and supplies the value access, size arithmetic and message
 * text used around it. Finishing a graph first checks it, which proves that the ids are in range
 * and records each value's producer, then sorts it; the sort indexes by those ids without testing
 * them again, so the order of the two steps matters. Failures are reported as false plus a message
 * that names the node by its position in the file.
 */
#include "platform/net/graph.h"

#include <algorithm>
#include <functional>
#include <queue>
#include <utility>

#include "platform/net/half.h"

namespace platform::net {

const float* Tensor::values() const {
  if (!halves) return floats.data();
  const Halves& h = *halves;
  // Concurrent first callers wait here until one of them has filled `widened`, so the pointer
  // returned below refers to complete values.
  std::call_once(h.once, [&h] {
    h.widened.resize(h.count);
    widenHalf(h.bits, h.widened.data(), h.count);  // checked finite when the model was read
  });
  return h.widened.data();
}

void Tensor::readValues(std::size_t first, std::size_t n, float* out) const {
  if (!halves) {
    std::copy(floats.begin() + static_cast<std::ptrdiff_t>(first),
              floats.begin() + static_cast<std::ptrdiff_t>(first + n), out);
    return;
  }
  // A half takes two bytes, so `first` = 3 starts reading at byte 6.
  widenHalf(halves->bits + 2 * first, out, n);
}

std::string printable(const std::string& text, std::size_t limit) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The limit counts bytes of `text`, not of the result: a newline counts once but prints as the
    // four characters \x0a. Text of exactly `limit` bytes gets no dots.
    if (i == limit) return out + "...";
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int64_t checkedMul(int64_t a, int64_t b, int64_t limit) {
  if (a < 0 || b < 0) return -1;
  // Dividing first keeps the product from overflowing. With limit 10 and a = 3, 10 / 3 is 3, so b
  // = 4 is refused and b = 3 gives 9.
  if (a != 0 && b > limit / a) return -1;
  return a * b;
}

int64_t elementCount(const std::vector<int64_t>& dims, int64_t limit) {
  // Starting at 1 gives a tensor without dimensions one element. A zero dimension makes the count
  // 0, yet a negative one after it still gives -1.
  int64_t n = 1;
  for (int64_t d : dims) {
    n = checkedMul(n, d, limit);
    if (n < 0) return -1;
  }
  return n;
}

std::string Graph::where(int node) const {
  const Node& n = nodes[node];
  return "node " + std::to_string(n.index) + " (" + opName(n.kind) + " \"" + printable(n.name) +
         "\")";
}

bool Graph::finish(std::string* error) { return check(error) && sortNodes(error); }

bool Graph::check(std::string* error) {
  const int valueCount = static_cast<int>(values.size());
  if (input < 0 || input >= valueCount || output < 0 || output >= valueCount) {
    *error = "the graph has no input or no output";
    return false;
  }
  for (Value& v : values) v.producer = -1;
  for (int i = 0; i < static_cast<int>(nodes.size()); ++i) {
    const Node& n = nodes[i];
    const Arity& a = opInfo(n.kind).arity;
    const int count = static_cast<int>(n.inputs.size());
    if (count < a.minInputs || count > a.maxInputs) {
      *error = where(i) + ": " + std::to_string(count) + " inputs";
      return false;
    }
    for (int k = 0; k < count; ++k) {
      const int v = n.inputs[k];
      // Bit k says whether input k must be present. Inputs past 31 share bit 31, which also keeps
      // the shift in range.
      const bool required = ((a.required >> std::min(k, 31)) & 1u) != 0;
      if (v == -1 && !required) continue;
      if (v < 0 || v >= valueCount) {
        *error = where(i) + ": input " + std::to_string(k) + " is missing";
        return false;
      }
    }
    if (n.outputs.size() != 1) {
      *error = where(i) + ": " + std::to_string(n.outputs.size()) + " outputs, 1 expected";
      return false;
    }
    const int out = n.outputs[0];
    if (out < 0 || out >= valueCount || out == input || values[out].constant) {
      *error = where(i) + ": output \"" +
               (out >= 0 && out < valueCount ? printable(values[out].name) : "") +
               "\" is defined twice";
      return false;
    }
    if (values[out].producer != -1) {
      *error = where(i) + ": output \"" + printable(values[out].name) + "\" is defined twice";
      return false;
    }
    values[out].producer = i;
    if (n.kind == OpKind::kConstant && !n.value) {
      *error = where(i) + ": no value";
      return false;
    }
  }
  // This needs its own pass: nodes may still stand before their producers, which the loop above
  // has only now finished recording.
  for (int i = 0; i < static_cast<int>(nodes.size()); ++i) {
    for (int v : nodes[i].inputs) {
      if (v >= 0 && v != input && !values[v].constant && values[v].producer < 0) {
        *error = where(i) + ": input \"" + printable(values[v].name) + "\" is not defined";
        return false;
      }
    }
  }
  if (output != input && !values[output].constant && values[output].producer < 0) {
    *error = "the output \"" + printable(values[output].name) + "\" is not computed";
    return false;
  }
  return true;
}

bool Graph::sortNodes(std::string* error) {
  // Kahn's algorithm, taking ready nodes in file order so that the result stays close to it.
  const int n = static_cast<int>(nodes.size());
  // Counts reads, not distinct producers. A node that reads one value twice is also listed twice
  // in `users`, so its count still comes down to 0.
  std::vector<int> pending(n, 0);
  std::vector<std::vector<int>> users(n);
  for (int i = 0; i < n; ++i) {
    for (int v : nodes[i].inputs) {
      if (v < 0 || values[v].producer < 0) continue;
      ++pending[i];
      users[values[v].producer].push_back(i);
    }
  }
  // Smallest index first. If node 0 of three reads node 2, the order is 1, 2, 0.
  std::priority_queue<int, std::vector<int>, std::greater<int>> ready;
  for (int i = 0; i < n; ++i)
    if (pending[i] == 0) ready.push(i);
  std::vector<int> order;
  order.reserve(n);
  while (!ready.empty()) {
    const int i = ready.top();
    ready.pop();
    order.push_back(i);
    for (int u : users[i])
      if (--pending[u] == 0) ready.push(u);
  }
  if (static_cast<int>(order.size()) != n) {
    for (int i = 0; i < n; ++i) {
      // Nodes downstream of a cycle stay pending too, so the one named need not lie on the cycle
      // itself.
      if (pending[i] > 0) {
        *error = where(i) + ": the graph has a cycle";
        return false;
      }
    }
  }
  std::vector<Node> sorted;
  sorted.reserve(n);
  for (int i : order) sorted.push_back(std::move(nodes[i]));
  nodes = std::move(sorted);
  // The recorded producers were positions in the old order, so they are rewritten for the new one.
  for (int i = 0; i < n; ++i) values[nodes[i].outputs[0]].producer = i;
  return true;
}

}  // namespace platform::net
