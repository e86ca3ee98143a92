#include "platform/observation.h"

#include <new>
#include <utility>

#include "platform/masked_image.h"
#include "platform/network_input.h"
#include "platform/picture.h"
#include "platform/request_handler.h"
#include "platform/segmentation.h"

namespace platform {

InstanceMaskObservation::InstanceMaskObservation(IndexSet allInstances, PixelBufferRef instanceMask,
                                                 std::vector<float> matte,
                                                 std::vector<std::uint8_t> guide)
    : allInstances_(std::move(allInstances)),
      instanceMask_(std::move(instanceMask)),
      matte_(std::move(matte)),
      guide_(std::move(guide)) {}

PixelBufferRef InstanceMaskObservation::generateMaskedImageOfInstances(
    const IndexSet& instances, const ImageRequestHandler& handler, bool croppedToInstancesExtent,
    Error* error) const {
  const auto fail = [&](const char* text) {
    if (error) error->localizedDescription = text;
    return PixelBufferRef();
  };
  const DecodedPicture* picture = handler.picture();
  if (!picture) return fail("the picture has not been read: no request was performed on it");
  const PixelBuffer* mask = instanceMask_.get();
  if (!mask || mask->format() != PixelFormat::OneComponent8 ||
      matte_.size() != mask->width() * mask->height()) {
    return fail("the instance mask and the matte do not match");
  }

  bool selected[256] = {};
  for (const std::uint64_t label : instances.indexes()) {
    if (label > 0 && label < 256) selected[label] = true;
  }
  try {
    const auto width = static_cast<int>(mask->width());
    const auto height = static_cast<int>(mask->height());
    const WorkingSize size{width, height};
    std::vector<std::uint8_t> scaled;
    if (guide_.size() != 3 * matte_.size()) {
      NetworkInput input;
      if (!makeNetworkInput(*picture, size, &input, error)) return nullptr;
      scaled = inputPixels(input);
    }
    const std::uint8_t* guide = scaled.empty() ? guide_.data() : scaled.data();
    const std::vector<float> weights =
        instanceWeights(mask->data(), mask->bytesPerRow(), matte_.data(), width, height, selected);
    PixelBufferRef masked =
        composeMaskedPicture(*picture, planMaskedPicture(guide, weights.data(), size), error);
    if (masked && croppedToInstancesExtent) masked = cropToVisible(*masked);
    return masked;
  } catch (const std::bad_alloc&) {
    return fail("not enough memory for the masked picture");
  }
}

}  // namespace platform
