// The error a platform call fills in when it fails.
#pragma once

#include <string>

namespace platform {

// What kind of failure it was, for a caller that answers each kind in its own way.
enum class ErrorCode {
  Failed,         // the call itself could not be done (a model, a write, anything else)
  InvalidImage,   // the picture cannot be read: missing, not a picture, damaged
  ImageTooLarge,  // the picture's header gives more pixels than are ever decoded
  OutOfMemory,    // the memory the call needed could not be had
};

// A failed platform call. The description is one line of plain text, ready to be shown to a
// user, without a trailing newline.
struct Error {
  std::string localizedDescription;
  ErrorCode code = ErrorCode::Failed;
};

}  // namespace platform
