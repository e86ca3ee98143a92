// The foreground-instance request: what a handler is asked to perform, and where the
// observations it leads to are kept.
#pragma once

#include <memory>
#include <optional>
#include <vector>

namespace platform {

class InstanceMaskObservation;
using InstanceMaskObservationRef = std::shared_ptr<InstanceMaskObservation>;

// Asks for the foreground instances of a picture. Default settings only.
class ForegroundInstanceMaskRequest {
 public:
  ForegroundInstanceMaskRequest();
  ~ForegroundInstanceMaskRequest();

  // Absent before the request was performed; after a successful perform, a list that is empty
  // when the picture holds no foreground at all.
  const std::optional<std::vector<InstanceMaskObservationRef>>& results() const { return results_; }
  void setResults(std::vector<InstanceMaskObservationRef> results) {
    results_ = std::move(results);
  }

 private:
  std::optional<std::vector<InstanceMaskObservationRef>> results_;
};

}  // namespace platform
