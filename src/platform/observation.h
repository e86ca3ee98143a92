#pragma once

#include <memory>
#include <vector>

#include "platform/error.h"
#include "platform/index_set.h"
#include "platform/pixel_buffer.h"

namespace platform {

class ImageRequestHandler;

// The result of a foreground-instance request: the labels found, the label mask at the
// network's working size, and the soft matte the masked picture is made from.
class InstanceMaskObservation {
 public:
  InstanceMaskObservation(IndexSet allInstances, PixelBufferRef instanceMask,
                          std::vector<float> matte);

  const IndexSet& allInstances() const { return allInstances_; }
  // One byte per pixel: the instance label, 0 for background. Rows are padded.
  PixelBuffer* instanceMask() const { return instanceMask_.get(); }
  // The network's matte at the label mask's size, row-major, values in [0, 1].
  const std::vector<float>& matte() const { return matte_; }

  // The full frame of the handler's picture as RGBA8; every pixel outside the selected
  // instances has alpha 0 (and colour 0). Null plus an error on failure.
  PixelBufferRef generateMaskedImageOfInstances(const IndexSet& instances,
                                                const ImageRequestHandler& handler,
                                                bool croppedToInstancesExtent, Error* error) const;

 private:
  IndexSet allInstances_;
  PixelBufferRef instanceMask_;
  std::vector<float> matte_;
};

}  // namespace platform
