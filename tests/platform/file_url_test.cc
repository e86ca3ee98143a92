// File URLs: a path kept as written, made absolute against the working directory.

#include "platform/file_url.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// The buffer takes paths of up to 4095 bytes and the closing null. For a longer one getcwd returns
// null, and the result is an empty string.
std::string workingDirectory() {
  std::vector<char> cwd(4096);
  return ::getcwd(cwd.data(), cwd.size()) ? std::string(cwd.data()) : std::string();
}

TEST(FileUrl, IsAnAbsolutePathKeptAsWritten) {
  const std::string cwd = workingDirectory();
  // In the root directory the working directory already ends in a slash, and a second one would
  // make the expected path "//photo.jpg".
  const std::string base = cwd == "/" ? "/" : cwd + "/";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"photo.jpg", base + "photo.jpg"},
      {"../up/./photo.jpg", base + "../up/./photo.jpg"},
      {"dir//photo.jpg", base + "dir//photo.jpg"},
      {"/abs/photo.jpg", "/abs/photo.jpg"},
      {"", ""},
  };
  for (const auto& [path, url] : cases)
    EXPECT_EQ(platform::fileUrlWithPath(path).path, url) << path;
}

}  // namespace
