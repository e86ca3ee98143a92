#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/error.h"
#include "platform/index_set.h"
#include "platform/pixel_buffer.h"

namespace platform {

class ImageRequestHandler;
struct DecodedPicture;

// The result of a foreground-instance request: the labels found, the label mask at the
// network's working size, the soft matte the masked picture is made from, the picture it was
// made from, and that picture as the network saw it (RGB8 at the mask's size), which guides
// the matte's scaling up.
class InstanceMaskObservation {
 public:
  // Without `guide` the picture is scaled to the mask's size for it when a masked picture is
  // made.
  InstanceMaskObservation(IndexSet allInstances, PixelBufferRef instanceMask,
                          std::vector<float> matte, std::shared_ptr<const DecodedPicture> picture,
                          std::vector<std::uint8_t> guide = {});

  const IndexSet& allInstances() const { return allInstances_; }
  // One byte per pixel: the instance label, 0 for background. Rows are padded.
  PixelBuffer* instanceMask() const { return instanceMask_.get(); }
  // The subjects' matte at the label mask's size, row-major, values in [0, 1].
  const std::vector<float>& matte() const { return matte_; }

  // The full frame of the handler's picture (the one this observation was made from) as RGBA8;
  // every pixel outside the selected instances has alpha 0 (and colour 0). Null plus an error
  // on failure.
  PixelBufferRef generateMaskedImageOfInstances(const IndexSet& instances,
                                                const ImageRequestHandler& handler,
                                                bool croppedToInstancesExtent, Error* error) const;

 private:
  IndexSet allInstances_;
  PixelBufferRef instanceMask_;
  std::vector<float> matte_;
  std::shared_ptr<const DecodedPicture> picture_;
  std::vector<std::uint8_t> guide_;
};

}  // namespace platform
