// The foreground-instance request: what a handler is asked to perform, and where the
// observations it leads to are kept.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/segmentation/detections.h"

namespace platform {

class InstanceMaskObservation;
using InstanceMaskObservationRef = std::shared_ptr<InstanceMaskObservation>;

// Asks for the foreground instances of a picture.
class ForegroundInstanceMaskRequest {
 public:
  ForegroundInstanceMaskRequest();
  ~ForegroundInstanceMaskRequest();

  // The point the caller will ask for the subject at, each coordinate from 0 to 1 across the
  // picture's width and down its height (0, 0 the top-left corner); none by default. Where the
  // segmentation finds no subject near it but sees a person there, it looks closer at that
  // person, so that the person is a subject of their own.
  const std::optional<PicturePoint>& pointOfInterest() const { return pointOfInterest_; }
  void setPointOfInterest(double x, double y) { pointOfInterest_ = PicturePoint{x, y}; }

  // Absent before the request was performed; after a successful perform, a list that is empty
  // when the picture holds no foreground at all.
  const std::optional<std::vector<InstanceMaskObservationRef>>& results() const { return results_; }
  void setResults(std::vector<InstanceMaskObservationRef> results) {
    results_ = std::move(results);
  }

 private:
  std::optional<std::vector<InstanceMaskObservationRef>> results_;
  std::optional<PicturePoint> pointOfInterest_;
};

}  // namespace platform
