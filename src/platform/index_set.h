// Index sets: the sets of instance labels that subjects are selected by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>

namespace platform {

// An ordered set of instance labels.
class IndexSet {
 public:
  IndexSet() = default;
  static IndexSet indexSetWithIndex(std::uint64_t index);

  void addIndex(std::uint64_t index) { indexes_.insert(index); }
  bool containsIndex(std::uint64_t index) const { return indexes_.count(index) != 0; }
  std::size_t count() const { return indexes_.size(); }
  // Refers to the live member, so it must not outlive this set.
  const std::set<std::uint64_t>& indexes() const { return indexes_; }

 private:
  std::set<std::uint64_t> indexes_;
};

}  // namespace platform
