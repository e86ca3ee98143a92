// File URLs, the form in which platform calls take the files they read and write.
#pragma once

#include <string>

namespace platform {

// A file URL: an absolute path. A relative path is taken relative to the working directory at
// the time the URL is made. Nothing is checked about the file itself.
struct FileUrl {
  std::string path;
};

FileUrl fileUrlWithPath(const std::string& path);

}  // namespace platform
