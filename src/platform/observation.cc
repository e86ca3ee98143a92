#include "platform/observation.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "platform/imaging/masked_image.h"
#include "platform/imaging/network_input.h"
#include "platform/imaging/picture.h"
#include "platform/segmentation/instance_split.h"
#include "platform/segmentation/instances.h"
#include "platform/segmentation/matte_refinement.h"
#include "platform/segmentation/own_transparency.h"
#include "platform/segmentation/stages.h"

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

InstanceMaskObservation::InstanceMaskObservation(IndexSet allInstances, PixelBufferRef instanceMask,
                                                 std::vector<float> matte,
                                                 std::shared_ptr<const DecodedPicture> picture,
                                                 std::vector<std::uint8_t> guide)
    : allInstances_(std::move(allInstances)),
      instanceMask_(std::move(instanceMask)),
      matte_(std::move(matte)),
      picture_(std::move(picture)),
      guide_(std::move(guide)) {}

InstanceMaskObservation::InstanceMaskObservation(std::vector<float> networkMatte, int width,
                                                 int height,
                                                 std::shared_ptr<const DecodedPicture> picture,
                                                 std::vector<std::uint8_t> guide,
                                                 std::vector<Detection> detections)
    : matte_(std::move(networkMatte)),
      width_(std::max(width, 1)),
      height_(std::max(height, 0)),
      picture_(std::move(picture)),
      guide_(std::move(guide)),
      detections_(std::move(detections)) {}

// The subjects the network is sure of anchor the refined matte; the instances, and so what
// --point selects and --crop measures, are then found in the refined matte that is drawn.
void InstanceMaskObservation::findSubjects() const {
  if (width_ == 0) return;
  const int w = width_, h = height_;
  width_ = 0;
  const host::Stage stage("instances and refined matte");
  if (matte_.size() != static_cast<std::size_t>(w) * static_cast<std::size_t>(h)) {
    matte_.clear();
    return;
  }
  const InstanceLabels subjects = findInstances(matte_.data(), w, h);
  std::vector<float> refined;
  InstanceLabels instances;
  if (subjects.count > 0) {
    refined = refineMatte(matte_.data(), subjects.labels.data(), static_cast<std::size_t>(w), w, h);
    if (picture_ && picture_->hasAlpha) {
      liftIslandsSeenAsSubject(picture_->pixels.get(), picture_->bytesPerRow(), picture_->width,
                               picture_->height, refined.data(), w, h);
    }
    instances = findInstances(refined.data(), w, h);
    if (!detections_.empty()) {
      const host::Stage split("split among the detected");
      instances = splitAmongDetections(
          instances, refined.data(), guide_.size() == 3 * refined.size() ? guide_.data() : nullptr,
          detections_);
    }
  }
  matte_ = std::move(refined);
  if (instances.count == 0) {
    matte_.clear();
    return;
  }
  auto mask = std::make_shared<PixelBuffer>(
      static_cast<std::size_t>(w), static_cast<std::size_t>(h), PixelFormat::OneComponent8);
  for (std::size_t y = 0; y < mask->height(); ++y) {
    std::memcpy(mask->row(y), instances.labels.data() + y * mask->width(), mask->width());
  }
  instanceMask_ = std::move(mask);
  for (int label = 1; label <= instances.count; ++label) {
    allInstances_.addIndex(static_cast<std::uint64_t>(label));
  }
}

const IndexSet& InstanceMaskObservation::allInstances() const {
  findSubjects();
  return allInstances_;
}

PixelBuffer* InstanceMaskObservation::instanceMask() const {
  findSubjects();
  return instanceMask_.get();
}

const std::vector<float>& InstanceMaskObservation::matte() const {
  findSubjects();
  return matte_;
}

PixelBufferRef InstanceMaskObservation::generateMaskedImageOfInstances(
    const IndexSet& instances, const ImageRequestHandler&, bool croppedToInstancesExtent,
    Error* error) const {
  const auto fail = [&](const std::string& text) {
    if (error) error->localizedDescription = text;
    return PixelBufferRef();
  };
  findSubjects();
  const DecodedPicture* picture = picture_.get();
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
    const host::Stage stage("masked picture");
    const auto width = static_cast<int>(mask->width());
    const auto height = static_cast<int>(mask->height());
    const WorkingSize size{width, height};
    std::vector<std::uint8_t> scaled;
    std::string reason;
    if (guide_.size() != 3 * matte_.size()) {
      NetworkInput input;
      if (!makeNetworkInput(*picture, size, &input, &reason)) return fail(reason);
      scaled = inputPixels(input);
    }
    const std::uint8_t* guide = scaled.empty() ? guide_.data() : scaled.data();
    const std::vector<float> weights =
        instanceWeights(mask->data(), mask->bytesPerRow(), matte_.data(), width, height, selected);
    PixelBufferRef masked =
        std::make_shared<PixelBuffer>(picture->width, picture->height, PixelFormat::RGBA8);
    if (!composeMaskedPicture(*picture, planMaskedPicture(guide, weights.data(), size),
                              masked->data(), masked->bytesPerRow(), &reason)) {
      return fail(reason);
    }
    if (croppedToInstancesExtent) masked = cropToVisible(*masked);
    return masked;
  } catch (const std::bad_alloc&) {
    return fail("not enough memory for the masked picture");
  }
}

}  // namespace platform
