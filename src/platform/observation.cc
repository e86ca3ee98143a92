/*
 * Turns a set of instance labels into a flag table and has the masked picture drawn from it; a
 * failure handled here comes back as null plus an error.
 */
#include "platform/observation.h"

#include <new>
#include <utility>

namespace platform {

InstanceMaskObservation::InstanceMaskObservation(std::shared_future<FoundSubjects> subjects,
                                                 std::shared_ptr<const DecodedPicture> picture,
                                                 std::shared_ptr<const SeenPicture> seen)
    : subjects_(std::move(subjects)), picture_(std::move(picture)), seen_(std::move(seen)) {}

PixelBufferRef InstanceMaskObservation::generateMaskedImageOfInstances(const IndexSet& instances,
                                                                       Error* error) const {
  const auto fail = [&](const std::string& text, ErrorCode code = ErrorCode::Failed) {
    if (error) {
      error->localizedDescription = text;
      error->code = code;
    }
    return PixelBufferRef();
  };
  if (!picture_) return fail("the picture has not been read: no request was performed on it");
  // Indexed by label, so 0 (the background) and labels above 255 are dropped: {0, 2, 300} selects
  // 2 alone.
  bool selected[256] = {};
  for (const std::uint64_t label : instances.indexes()) {
    if (label > 0 && label < 256) selected[label] = true;
  }
  // The future's get() belongs inside the try: it may run the segmentation on this thread and
  // rethrows what that threw, so its bad_alloc becomes OutOfMemory too.
  try {
    std::string reason;
    PixelBufferRef masked =
        drawMaskedPicture(*picture_, subjects_.get(), seen_->guide, selected, &reason);
    if (!masked) return fail(reason);
    return masked;
  } catch (const std::bad_alloc&) {
    return fail("not enough memory for the masked picture", ErrorCode::OutOfMemory);
  }
}

}  // namespace platform
