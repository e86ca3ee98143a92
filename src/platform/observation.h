#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/error.h"
#include "platform/index_set.h"
#include "platform/pixel_buffer.h"
#include "platform/segmentation/detections.h"

namespace platform {

class ImageRequestHandler;
struct DecodedPicture;

// The result of a foreground-instance request: the labels found, the label mask at the
// network's working size, the soft matte the masked picture is made from, the picture it was
// made from, that picture as the network saw it (RGB8 at the mask's size), which guides
// the matte's scaling up, and the people the person detector found in it.
class InstanceMaskObservation {
 public:
  // Without `guide` the picture is scaled to the mask's size for it when a masked picture is
  // made.
  InstanceMaskObservation(IndexSet allInstances, PixelBufferRef instanceMask,
                          std::vector<float> matte, std::shared_ptr<const DecodedPicture> picture,
                          std::vector<std::uint8_t> guide = {});
  // From the network's own matte (width × height, row-major): its subjects are found, in the
  // refined matte, when they are first asked for, on whichever thread asks (a batch of pictures
  // finds them beside the network's run on the next picture). The foreground that detected
  // subjects (`detections`, people) stand on together is split among them; with none, each
  // connected subject of the matte is one instance.
  InstanceMaskObservation(std::vector<float> networkMatte, int width, int height,
                          std::shared_ptr<const DecodedPicture> picture,
                          std::vector<std::uint8_t> guide, std::vector<Detection> detections = {});

  // Empty when the matte holds no subject after all.
  const IndexSet& allInstances() const;
  // One byte per pixel: the instance label, 0 for background. Rows are padded.
  PixelBuffer* instanceMask() const;
  // The subjects' matte at the label mask's size, row-major, values in [0, 1].
  const std::vector<float>& matte() const;
  // The people the person detector found in the picture (segmentation/detections.h), the
  // likeliest first; empty when it found none.
  const std::vector<Detection>& detections() const { return detections_; }

  // The full frame of the handler's picture (the one this observation was made from) as RGBA8;
  // every pixel outside the selected instances has alpha 0 (and colour 0). Null plus an error
  // on failure.
  PixelBufferRef generateMaskedImageOfInstances(const IndexSet& instances,
                                                const ImageRequestHandler& handler,
                                                bool croppedToInstancesExtent, Error* error) const;

 private:
  void findSubjects() const;

  // Found on first use from the network's matte when `width_` is above 0.
  mutable IndexSet allInstances_;
  mutable PixelBufferRef instanceMask_;
  mutable std::vector<float> matte_;
  mutable int width_ = 0;
  int height_ = 0;
  std::shared_ptr<const DecodedPicture> picture_;
  std::vector<std::uint8_t> guide_;
  std::vector<Detection> detections_;
};

}  // namespace platform
