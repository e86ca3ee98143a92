#pragma once

#include <memory>
#include <vector>

#include "platform/error.h"
#include "platform/file_url.h"

namespace platform {

class ForegroundInstanceMaskRequest;
struct DecodedPicture;

// Options for a handler; none are defined, the tool passes an empty set.
struct RequestHandlerOptions {};

// Binds a picture file to the requests performed on it. Nothing is read when the handler is
// made: the file is opened and decoded when the first request is performed.
class ImageRequestHandler {
 public:
  ImageRequestHandler(const FileUrl& url, const RequestHandlerOptions& options);
  ~ImageRequestHandler();
  ImageRequestHandler(const ImageRequestHandler&) = delete;
  ImageRequestHandler& operator=(const ImageRequestHandler&) = delete;

  // Decodes the picture (once) and performs each request on it. On failure returns false and,
  // when `error` is not null, fills it.
  bool performRequests(const std::vector<ForegroundInstanceMaskRequest*>& requests, Error* error);

  const FileUrl& url() const { return url_; }
  // The decoded picture, or null before a successful perform.
  const DecodedPicture* picture() const { return picture_.get(); }

 private:
  FileUrl url_;
  std::unique_ptr<DecodedPicture> picture_;
};

}  // namespace platform
