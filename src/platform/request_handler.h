// The image request handler, a picture file bound to the requests performed on it, and the
// segmentation model kept loaded from one perform to the next.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/error.h"
#include "platform/file_url.h"

namespace platform {

class ForegroundInstanceMaskRequest;
struct DecodedPicture;
struct NetworkInputs;

// Options for a handler; none are defined, the tool passes an empty set.
struct RequestHandlerOptions {};

// Binds a picture file, or a picture's encoded bytes, to the requests performed on it. Nothing
// is read when the handler is made: the picture is decoded when the first request is performed.
// The steps of a perform are segmentation/pipeline.h's; the handler holds what they hand on.
// A failure to read the picture gives ErrorCode::InvalidImage (ImageTooLarge for one refused
// from its header, OutOfMemory when its memory cannot be had); any other, Failed.
class ImageRequestHandler {
 public:
  ImageRequestHandler(const FileUrl& url, const RequestHandlerOptions& options);
  // The picture in memory, as a file would hold it; its reasons for a failure name no file. The
  // bytes are let go once the picture is decoded.
  ImageRequestHandler(std::shared_ptr<const std::vector<std::uint8_t>> data,
                      const RequestHandlerOptions& options);
  ~ImageRequestHandler();
  ImageRequestHandler(const ImageRequestHandler&) = delete;
  ImageRequestHandler& operator=(const ImageRequestHandler&) = delete;

  // Decodes the picture (once) and performs each request on it. On failure returns false and,
  // when `error` is not null, fills it.
  bool performRequests(const std::vector<ForegroundInstanceMaskRequest*>& requests, Error* error);

  // Decodes the picture and scales it for the segmentation ahead of a perform (which then only
  // segments), with the error the perform would give. `accepted`, when given, is called with
  // the picture's size in pixels once its header has passed every check, before its pixels
  // are decoded. The handler may be prepared on one thread and performed on another.
  // `withDetectors`: the requests will name a point of interest, which the detectors serve; they
  // load beside the decode then.
  bool preparePicture(Error* error, const std::function<void(std::uint64_t)>& accepted = nullptr,
                      bool withDetectors = false);

  // The decoded picture, or null before a successful perform.
  const DecodedPicture* picture() const { return picture_.get(); }
  std::shared_ptr<const DecodedPicture> sharedPicture() const { return picture_; }

 private:
  FileUrl url_;
  std::shared_ptr<const std::vector<std::uint8_t>> data_;  // when not null, the picture
  std::shared_ptr<DecodedPicture> picture_;
  // Between preparePicture and the perform: the network's inputs.
  std::unique_ptr<NetworkInputs> inputs_;
};

// From now on the segmentation model (the foreground model and the person detector) stays
// loaded from one perform to the next (for a program that segments many pictures; pictures of
// more than 64 million pixels still let it go for the memory their masked picture needs). Loads
// it now: false plus the error a perform would give when it cannot be loaded.
bool keepSegmentationModel(Error* error);

}  // namespace platform
