#include "platform/observation.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace platform {
namespace {

// The smallest part of an RGBA8 buffer that holds every pixel with alpha above 0 (a 0 × 0 buffer
// when there is none).
PixelBufferRef cropToVisible(const PixelBuffer& buffer) {
  std::size_t x0 = buffer.width(), x1 = 0, y0 = buffer.height(), y1 = 0;
  for (std::size_t y = 0; y < buffer.height(); ++y) {
    const std::uint8_t* row = buffer.row(y);
    for (std::size_t x = 0; x < buffer.width(); ++x) {
      if (row[4 * x + 3] == 0) continue;
      x0 = std::min(x0, x);
      x1 = std::max(x1, x + 1);
      y0 = std::min(y0, y);
      y1 = std::max(y1, y + 1);
    }
  }
  if (x1 <= x0 || y1 <= y0) return std::make_shared<PixelBuffer>(0, 0, PixelFormat::RGBA8);
  auto out = std::make_shared<PixelBuffer>(x1 - x0, y1 - y0, PixelFormat::RGBA8);
  for (std::size_t y = y0; y < y1; ++y) {
    std::memcpy(out->row(y - y0), buffer.row(y) + 4 * x0, 4 * (x1 - x0));
  }
  return out;
}

}  // namespace

namespace {

std::shared_future<FoundSubjects> given(FoundSubjects subjects) {
  std::promise<FoundSubjects> promise;
  promise.set_value(std::move(subjects));
  return promise.get_future().share();
}

std::shared_ptr<const SeenPicture> seenAs(std::vector<std::uint8_t> guide) {
  auto seen = std::make_shared<SeenPicture>();
  seen->guide = std::move(guide);
  return seen;
}

std::shared_ptr<const SeenPicture> seenAs(std::vector<float> matte, int width, int height,
                                          std::vector<std::uint8_t> guide,
                                          std::vector<Detection> people) {
  auto seen = std::make_shared<SeenPicture>();
  seen->size = {width, height};
  seen->matte = std::move(matte);
  seen->guide = std::move(guide);
  seen->people = std::move(people);
  return seen;
}

}  // namespace

InstanceMaskObservation::InstanceMaskObservation(IndexSet allInstances, PixelBufferRef instanceMask,
                                                 std::vector<float> matte,
                                                 std::shared_ptr<const DecodedPicture> picture,
                                                 std::vector<std::uint8_t> guide)
    : subjects_(given({std::move(allInstances), std::move(instanceMask), std::move(matte)})),
      picture_(std::move(picture)),
      seen_(seenAs(std::move(guide))) {}

InstanceMaskObservation::InstanceMaskObservation(std::vector<float> networkMatte, int width,
                                                 int height,
                                                 std::shared_ptr<const DecodedPicture> picture,
                                                 std::vector<std::uint8_t> guide,
                                                 std::vector<Detection> detections)
    : picture_(std::move(picture)),
      seen_(
          seenAs(std::move(networkMatte), width, height, std::move(guide), std::move(detections))) {
  subjects_ = given(findSubjects(*seen_, picture_.get()));
}

InstanceMaskObservation::InstanceMaskObservation(std::shared_future<FoundSubjects> subjects,
                                                 std::shared_ptr<const DecodedPicture> picture,
                                                 std::shared_ptr<const SeenPicture> seen)
    : subjects_(std::move(subjects)), picture_(std::move(picture)), seen_(std::move(seen)) {}

PixelBufferRef InstanceMaskObservation::generateMaskedImageOfInstances(
    const IndexSet& instances, const ImageRequestHandler&, bool croppedToInstancesExtent,
    Error* error) const {
  const auto fail = [&](const std::string& text, ErrorCode code = ErrorCode::Failed) {
    if (error) {
      error->localizedDescription = text;
      error->code = code;
    }
    return PixelBufferRef();
  };
  if (!picture_) return fail("the picture has not been read: no request was performed on it");
  bool selected[256] = {};
  for (const std::uint64_t label : instances.indexes()) {
    if (label > 0 && label < 256) selected[label] = true;
  }
  try {
    std::string reason;
    PixelBufferRef masked =
        drawMaskedPicture(*picture_, subjects_.get(), seen_->guide, selected, &reason);
    if (!masked) return fail(reason);
    if (croppedToInstancesExtent) masked = cropToVisible(*masked);
    return masked;
  } catch (const std::bad_alloc&) {
    return fail("not enough memory for the masked picture", ErrorCode::OutOfMemory);
  }
}

}  // namespace platform
