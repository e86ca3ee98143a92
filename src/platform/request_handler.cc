#include "platform/request_handler.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>

#include "platform/host/stages.h"
#include "platform/imaging/network_input.h"
#include "platform/imaging/picture.h"
#include "platform/observation.h"
#include "platform/request.h"
#include "platform/segmentation/instances.h"
#include "platform/segmentation/model.h"
#include "platform/segmentation/second_look.h"

namespace platform {
namespace {

bool failWith(Error* error, const std::string& text) {
  if (error) error->localizedDescription = text;
  return false;
}

// The observation of one matte, its subjects to be found when first asked for (the foreground
// split among the detected people); none when no pixel of the matte reaches a subject's level.
InstanceMaskObservationRef observe(std::vector<float> matte, WorkingSize size,
                                   std::shared_ptr<const DecodedPicture> picture,
                                   std::vector<std::uint8_t> guide,
                                   std::vector<Detection> detections) {
  if (std::none_of(matte.begin(), matte.end(), [](float m) { return m >= kMatteThreshold; })) {
    return nullptr;
  }
  return std::make_shared<InstanceMaskObservation>(std::move(matte), size.width, size.height,
                                                   std::move(picture), std::move(guide),
                                                   std::move(detections));
}

}  // namespace

bool keepSegmentationModel(Error* error) {
  std::string reason;
  if (keepModel(&reason)) return true;
  return failWith(error, reason);
}

ImageRequestHandler::ImageRequestHandler(const FileUrl& url, const RequestHandlerOptions&)
    : url_(url) {}

ImageRequestHandler::~ImageRequestHandler() = default;

bool ImageRequestHandler::preparePicture(Error* error,
                                         const std::function<void(std::uint64_t)>& accepted) {
  try {
    if (!picture_) {
      // The model starts loading once the picture's header has been accepted, so that a file
      // refused from its header costs no model work.
      std::string reason;
      {
        const host::Stage stage("decode");
        picture_ = decodePictureFile(url_.path, &reason, [&](std::uint64_t pixels) {
          if (accepted) accepted(pixels);
          startLoadingModel();
        });
      }
      if (!picture_) {
        stopLoadingModel();
        return failWith(error, reason);
      }
    }
    if (!input_) {
      auto input = std::make_unique<NetworkInput>();
      std::string reason;
      const host::Stage stage("scale for the network");
      if (!makeNetworkInput(*picture_, input.get(), &reason)) return failWith(error, reason);
      input_ = std::move(input);
    }
    return true;
  } catch (const std::bad_alloc&) {
    return failWith(error, "not enough memory to read the picture");
  }
}

bool ImageRequestHandler::performRequests(
    const std::vector<ForegroundInstanceMaskRequest*>& requests, Error* error) {
  try {
    if (requests.empty()) {
      if (picture_) return true;
      std::string reason;
      picture_ = decodePictureFile(url_.path, &reason);
      return picture_ || failWith(error, reason);
    }
    if (!preparePicture(error)) return false;
    std::string reason;
    const WorkingSize size = input_->size;
    std::vector<float> matte(input_->planes.size() / 3);
    SecondLook secondLook;
    if (proportionsAllowSecondLook(picture_->width, picture_->height)) {
      secondLook.width = secondLook.height = secondLookSide(size.width, size.height, kWorkingSide);
    }
    secondLook.makePlanes = [&](std::vector<float>* planes, std::string* why) {
      NetworkInput other;
      if (!rescaleNetworkInput(*input_, {secondLook.width, secondLook.height}, &other, why)) {
        return false;
      }
      *planes = std::move(other.planes);
      return true;
    };
    const bool ran =
        segmentWithModel(input_->planes.data(), size.width, size.height,
                         static_cast<std::uint64_t>(picture_->width) * picture_->height,
                         matte.data(), &reason, secondLook);
    std::vector<std::uint8_t> guide = inputPixels(*input_);
    input_.reset();
    if (!ran) return failWith(error, reason);

    // No person detector yet: each connected subject of the matte is one instance.
    std::vector<Detection> detections;
    const InstanceMaskObservationRef observation =
        observe(std::move(matte), size, picture_, std::move(guide), std::move(detections));
    for (ForegroundInstanceMaskRequest* request : requests) {
      if (!request) continue;
      // No subject at all: a successful perform with an empty list of results.
      std::vector<InstanceMaskObservationRef> results;
      if (observation) results.push_back(observation);
      request->setResults(std::move(results));
    }
    return true;
  } catch (const std::bad_alloc&) {
    return failWith(error, "not enough memory to segment the picture");
  }
}

}  // namespace platform
