/*
 * Builds a one-label set by inserting into an empty one.
 */
#include "platform/index_set.h"

namespace platform {

IndexSet IndexSet::indexSetWithIndex(std::uint64_t index) {
  IndexSet set;
  set.addIndex(index);
  return set;
}

}  // namespace platform
