// The instance-mask observation, a foreground-instance request's result, and the masked picture
// it makes of the instances selected.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <vector>

#include "platform/error.h"
#include "platform/index_set.h"
#include "platform/pixel_buffer.h"
#include "platform/segmentation/detections.h"
#include "platform/segmentation/pipeline.h"

namespace platform {

struct DecodedPicture;

// The result of a foreground-instance request: the labels found, the label mask at the
// network's working size, the soft matte the masked picture is made from, the picture it was
// made from, that picture as the network saw it (RGB8 at the mask's size), which guides
// the matte's scaling up, and the people the person detector found in it. The subjects come
// from the segmentation (segmentation/pipeline.h): a task of its that the observation's first
// question runs (or waits for, when another thread runs it).
class InstanceMaskObservation {
 public:
  // The subjects of `picture` (segmentation/pipeline.h: found by subjectsWhenAsked, or at once
  // by findSubjects) in what the network saw (`seen`: its guide and the people found).
  InstanceMaskObservation(std::shared_future<FoundSubjects> subjects,
                          std::shared_ptr<const DecodedPicture> picture,
                          std::shared_ptr<const SeenPicture> seen);

  // Empty when the matte holds no subject after all.
  const IndexSet& allInstances() const { return subjects_.get().allInstances; }
  // One byte per pixel: the instance label, 0 for background. Rows are padded.
  PixelBuffer* instanceMask() const { return subjects_.get().instanceMask.get(); }
  // The subjects' matte at the label mask's size, row-major, values in [0, 1].
  const std::vector<float>& matte() const { return subjects_.get().matte; }
  // The people the person detector found in the picture (segmentation/detections.h), the
  // likeliest first; empty when it found none.
  const std::vector<Detection>& detections() const { return seen_->people; }

  // The full frame of the picture this observation was made from as RGBA8, row 0 at the top;
  // every pixel outside the selected instances has alpha 0 (and colour 0). Null plus an error
  // on failure.
  PixelBufferRef generateMaskedImageOfInstances(const IndexSet& instances, Error* error) const;

 private:
  std::shared_future<FoundSubjects> subjects_;
  std::shared_ptr<const DecodedPicture> picture_;
  std::shared_ptr<const SeenPicture> seen_;
};

}  // namespace platform
