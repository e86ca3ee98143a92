// The error a platform call fills in when it fails.
#pragma once

#include <string>

namespace platform {

// A failed platform call. The description is one line of plain text, ready to be shown to a
// user, without a trailing newline.
struct Error {
  std::string localizedDescription;
};

}  // namespace platform
