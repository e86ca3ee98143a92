/*
 * Takes a picture from its encoded form to observations in steps: decode, scale for the network,
 * look with the network, then hand the results to the requests. The decoded picture stays in the
 * handler and is reused, while the scaled inputs serve a single perform and are made again for the
 * next. Preparing ahead is optional, since a perform runs the same preparation and skips what is
 * already there. Running out of memory is caught and reported as an error code.
 */
#include "platform/request_handler.h"

#include <new>
#include <utility>

#include "platform/observation.h"
#include "platform/request.h"
#include "platform/segmentation/pipeline.h"

namespace platform {
namespace {

bool failWith(Error* error, const std::string& text, ErrorCode code = ErrorCode::Failed) {
  if (error) {
    error->localizedDescription = text;
    error->code = code;
  }
  return false;
}

// Unreadable leaves the switch and gets InvalidImage, which is also the answer for any value not
// listed.
ErrorCode codeOf(DecodeFailure why) {
  switch (why) {
    case DecodeFailure::TooLarge:
      return ErrorCode::ImageTooLarge;
    case DecodeFailure::OutOfMemory:
      return ErrorCode::OutOfMemory;
    case DecodeFailure::Unreadable:
      break;
  }
  return ErrorCode::InvalidImage;
}

}  // namespace

bool keepSegmentationModel(Error* error) {
  std::string reason;
  return keepModels(&reason) || failWith(error, reason);
}

ImageRequestHandler::ImageRequestHandler(const FileUrl& url, const RequestHandlerOptions&)
    : url_(url) {}

// A null pointer becomes an empty vector, because a null data_ means that the picture is read from
// url_.
ImageRequestHandler::ImageRequestHandler(std::shared_ptr<const std::vector<std::uint8_t>> data,
                                         const RequestHandlerOptions&)
    : data_(data ? std::move(data) : std::make_shared<const std::vector<std::uint8_t>>()) {}

ImageRequestHandler::~ImageRequestHandler() = default;

bool ImageRequestHandler::preparePicture(Error* error,
                                         const std::function<void(std::uint64_t)>& accepted,
                                         bool withDetectors) {
  try {
    std::string reason;
    if (!picture_) {
      // Preset so that a decode that fails without setting a cause is reported as InvalidImage.
      DecodeFailure why = DecodeFailure::Unreadable;
      picture_ =
          decodeWhileModelsLoad(url_.path, data_.get(), accepted, &reason, withDetectors, &why);
      if (!picture_) return failWith(error, reason, codeOf(why));
      // The encoded bytes are not needed again: picture_ is set from here on, and every decode is
      // skipped while it is.
      data_.reset();
    }
    if (!inputs_) {
      // Filled as a local and stored only on success, so a failed scaling leaves inputs_ null and
      // the next call tries again from the decoded picture.
      auto inputs = std::make_unique<NetworkInputs>();
      if (!scaleForNetwork(*picture_, inputs.get(), &reason)) return failWith(error, reason);
      inputs_ = std::move(inputs);
    }
    return true;
  } catch (const std::bad_alloc&) {
    return failWith(error, "not enough memory to read the picture", ErrorCode::OutOfMemory);
  }
}

bool ImageRequestHandler::performRequests(
    const std::vector<ForegroundInstanceMaskRequest*>& requests, Error* error) {
  try {
    // With no requests the picture is only decoded; nothing is scaled or segmented.
    if (requests.empty()) {
      if (picture_) return true;
      std::string reason;
      DecodeFailure why = DecodeFailure::Unreadable;
      picture_ = data_ ? decodePictureBuffer(data_->data(), data_->size(), &reason, nullptr, &why)
                       : decodePictureFile(url_.path, &reason, nullptr, &why);
      if (!picture_) return failWith(error, reason, codeOf(why));
      data_.reset();
      return true;
    }
    // One point serves the whole perform: when several requests name one, the last in the list
    // wins.
    std::optional<PicturePoint> interest;
    for (const ForegroundInstanceMaskRequest* request : requests) {
      if (request && request->pointOfInterest()) interest = request->pointOfInterest();
    }
    if (!preparePicture(error, nullptr, interest.has_value())) return false;
    auto seen = std::make_shared<SeenPicture>();
    std::string reason;
    const bool looked =
        lookWithNetwork(*picture_, std::move(*inputs_), seen.get(), &reason, interest);
    // Dropped whether or not the look succeeded, since its contents were moved from; a later
    // perform then scales afresh.
    inputs_.reset();
    if (!looked) return failWith(error, reason);

    // No subject at all: a successful perform with an empty list of results.
    std::vector<InstanceMaskObservationRef> results;
    if (holdsAnySubject(*seen)) {
      // The std::move is only a cast here: seen is emptied inside the observation's constructor,
      // after subjectsWhenAsked has taken its copy.
      results.push_back(std::make_shared<InstanceMaskObservation>(subjectsWhenAsked(seen, picture_),
                                                                  picture_, std::move(seen)));
    }
    for (ForegroundInstanceMaskRequest* request : requests) {
      if (request) request->setResults(results);
    }
    return true;
  } catch (const std::bad_alloc&) {
    return failWith(error, "not enough memory to segment the picture", ErrorCode::OutOfMemory);
  }
}

}  // namespace platform
